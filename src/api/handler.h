#pragma once
// The HTTP API: one object owning the router for everything under /api/v1/ and the state its
// operations share. The service mounts it under /api/ behind the access guard.
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "api/guard.h"
#include "api/router.h"
#include "server/http.h"

namespace tolvane::store {
class Store;
}

namespace tolvane::api {

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<store::Store> st, std::shared_ptr<Guard> guard);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Answers every request under /api/. The returned handler keeps this object alive.
  server::Handler handler();
  boost::asio::awaitable<server::Response> operator()(server::Exchange& ex) const { return mux_.serve(ex); }

 private:
  void routes();
  boost::asio::awaitable<server::Response> health(server::Exchange& ex, const PathParams& p);

  Router mux_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Guard> guard_;
};

std::shared_ptr<Handler> New(std::shared_ptr<store::Store> st, std::shared_ptr<Guard> guard);

}  // namespace tolvane::api
