#include "api/handler.h"

namespace tolvane::api {

// Being built: registers nothing yet.
void Handler::resourceRoutes() {}

}  // namespace tolvane::api
