#include "api/handler.h"

namespace tolvane::api {

// Being built: registers nothing yet.
void Handler::sessionRoutes() {}

}  // namespace tolvane::api
