#pragma once
// Serves the embedded web application as a single-page application: unknown paths load the
// index page so client-side routes work.
#include <memory>

#include "api/webroot.h"
#include "server/http.h"

namespace tolvane::api {

// Serves the files of `root`; a path that names neither a file nor a directory with an index
// page gets the root's index page.
server::Handler spaHandler(std::shared_ptr<const WebRoot> root);

// The answer the handler gives to `req`: what it serves, redirects or refuses.
server::Response serveWebRoot(const WebRoot& root, const server::Request& req);

}  // namespace tolvane::api
