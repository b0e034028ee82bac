#pragma once
// The access token kept in a file of its own, so that a restarted service keeps its address and
// token and the pages left open reconnect without a new login. The token never appears on a
// command line, where any user could read it.
#include <string>

#include "base/error.h"

namespace tolvane::api {

// Reads the token from `path`, or, when there is no such file, makes a new token (`NewToken`)
// and stores it there, mode 0600, atomically: two services starting at once end up with the same
// token. A file that another user owns or that group or others may open is refused, as is an
// empty one. Surrounding white space is not part of the token.
base::Result<std::string> TokenFromFile(const std::string& path);

}  // namespace tolvane::api
