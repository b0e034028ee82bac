#pragma once
// The HTTP API: one object owning the router for everything under /api/v1/ and the state its
// operations share. The service mounts it under /api/ behind the access guard.
//
// The operations live one file per resource: sessions.cpp (the sessions resource), agent.cpp
// (the agent-control switch, the agent checks and the agent operations), resources.cpp (groups,
// layouts, snippets, stats) and websocket.cpp (the terminal WebSocket). Blocking work (starting
// a terminal, the store, waits) runs through sync::offload, never on an I/O thread.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/guard.h"
#include "api/router.h"
#include "server/http.h"

namespace tolvane::store {
class Store;
struct Session;
}  // namespace tolvane::store

namespace tolvane::pty {
class Manager;
class Session;
}  // namespace tolvane::pty

namespace tolvane::api {

using server::Exchange;
using Reply = boost::asio::awaitable<server::Response>;

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<store::Store> st, std::shared_ptr<pty::Manager> manager, std::shared_ptr<Guard> guard);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers every request under /api/. The returned handler keeps this object alive.
  server::Handler handler();
  Reply operator()(Exchange& ex) const { return mux_.serve(ex); }

 private:
  void routes();
  // Route registration, one per resource file, called by routes() in the route table's order.
  void sessionRoutes();
  void agentRoutes();
  void resourceRoutes();
  void websocketRoutes();

  Reply health(Exchange& ex, const PathParams& p);

  // POST /api/v1/sessions, in its steps (sessions.cpp).
  Reply createSession(Exchange& ex);
  boost::asio::awaitable<std::optional<std::int64_t>> nextSortOrder(const std::string& groupID) const;
  Reply createBrowserSession(Exchange& ex, store::Session& rec);
  Reply createTerminalSession(Exchange& ex, store::Session& rec, std::uint16_t cols, std::uint16_t rows);

  // Shared by the sessions resource and the agent operations.
  // The X-Tolvane-Session header ("" when absent).
  static std::string callerOf(const Exchange& ex);
  // The stored record with the live session's status, pid, last output and notification.
  void withLiveState(store::Session& rec) const;
  // update/delete with a caller: the switch must be on. Returns the refusal, or nullopt.
  std::optional<server::Response> authoriseAgentChange(const Exchange& ex) const;
  // `h`, answered only while agent control is on (the refusal otherwise).
  RouteHandler agentOnly(RouteHandler h) const;
  // create with a caller: see agent.cpp. Returns the refusal, or nullopt after adjusting
  // `body`, `cols` and `rows`.
  boost::asio::awaitable<std::optional<server::Response>> authoriseAgentCreate(const Exchange& ex, const std::string& caller,
                                                                               store::Session& body, std::uint16_t& cols,
                                                                               std::uint16_t& rows) const;

  Router mux_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<pty::Manager> pty_;
  std::shared_ptr<Guard> guard_;
  std::atomic<bool> agentControl_{false};  // off at every start, never stored
};

std::shared_ptr<Handler> New(std::shared_ptr<store::Store> st, std::shared_ptr<pty::Manager> manager,
                             std::shared_ptr<Guard> guard);

}  // namespace tolvane::api
