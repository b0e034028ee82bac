#include "api/handler.h"

#include "api/json.h"
#include "base/json.h"

namespace tolvane::api {

namespace {

boost::asio::awaitable<server::Response> serveWith(std::shared_ptr<const Handler> self, server::Exchange& ex) {
  co_return co_await (*self)(ex);
}

}  // namespace

Handler::Handler(std::shared_ptr<store::Store> st, std::shared_ptr<pty::Manager> manager, std::shared_ptr<Guard> guard)
    : store_(std::move(st)), pty_(std::move(manager)), guard_(std::move(guard)) {
  routes();
}

// Route handlers hold `this` only: the router lives inside the Handler, and every request is
// served through handler(), which keeps the Handler alive until its reply is ready.
void Handler::routes() {
  sessionRoutes();
  agentRoutes();
  resourceRoutes();
  mux_.handle("GET", "/api/v1/health", [this](server::Exchange& ex, const PathParams& p) { return health(ex, p); });
  websocketRoutes();
}

std::string Handler::callerOf(const Exchange& ex) {
  auto it = ex.request.find("X-Tolvane-Session");
  return it == ex.request.end() ? std::string() : std::string(it->value());
}

server::Handler Handler::handler() {
  return [self = std::shared_ptr<const Handler>(shared_from_this())](server::Exchange& ex) { return serveWith(self, ex); };
}

boost::asio::awaitable<server::Response> Handler::health(server::Exchange& ex, const PathParams&) {
  // A constant reply: health is what load balancers and the desktop shell poll.
  static const std::string body = base::toJSONLine(base::sortedObject({{"status", "ok"}}));
  co_return server::jsonResponse(ex.request, boost::beast::http::status::ok, body);
}

std::shared_ptr<Handler> New(std::shared_ptr<store::Store> st, std::shared_ptr<pty::Manager> manager,
                             std::shared_ptr<Guard> guard) {
  return std::make_shared<Handler>(std::move(st), std::move(manager), std::move(guard));
}

}  // namespace tolvane::api
