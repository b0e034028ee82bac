#include "api/handler.h"

namespace tolvane::api {

// Being built: registers nothing yet.
void Handler::agentRoutes() {}

}  // namespace tolvane::api
