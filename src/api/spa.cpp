/*
 * Adapts serveWebRoot to a coroutine handler that shares ownership of the root, keeping its files
 * alive with it.
 */
#include "api/spa.h"

#include <boost/asio/awaitable.hpp>

namespace tolvane::api {

server::Handler spaHandler(std::shared_ptr<const WebRoot> root) {
  return [root = std::move(root)](server::Exchange& ex) -> boost::asio::awaitable<server::Response> {
    co_return serveWebRoot(*root, ex.request);
  };
}

}  // namespace tolvane::api
