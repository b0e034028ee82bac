#pragma once
// The service's outer router, which sits behind the access guard and sends each request by path
// prefix to the API, the web application (or, in development mode, the front-end dev server) and
// the profiling pages.
#include <string>

#include "server/http.h"

namespace tolvane::service {

struct Routes {
  server::Handler api;    // everything under /api/
  server::Handler web;    // normal mode: the embedded web application; development mode: the proxy
  server::Handler pprof;  // development mode only: everything under /debug/pprof/
  bool dev = false;
};

server::Handler outerRouter(Routes routes);

// The path with "." and ".." segments resolved and repeated slashes folded, keeping a trailing
// slash; "/" for an empty path.
std::string cleanPath(std::string_view path);

}  // namespace tolvane::service
