#pragma once
// Test helpers: build a request and run a handler to completion on a private io_context, no
// network involved.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "server/http.h"

namespace tolvane::api::testing {

namespace asio = boost::asio;
namespace http = server::http;

inline server::Request makeRequest(http::verb method, std::string_view target,
                                   std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                                   std::string body = {}) {
  server::Request req{method, target, 11};
  for (const auto& [k, v] : headers) req.insert(k, v);
  if (!body.empty()) {
    req.body() = std::move(body);
    req.prepare_payload();
  }
  return req;
}

// Runs `h` on `req` and returns its response; fails the test if it does not finish in 5 s.
inline server::Response serve(const server::Handler& h, server::Request req, bool bodyTooLarge = false) {
  asio::io_context io;
  server::Exchange ex;
  ex.request = std::move(req);
  ex.bodyTooLarge = bodyTooLarge;
  std::optional<server::Response> out;
  std::exception_ptr failure;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out = co_await h(ex); }, [&](std::exception_ptr e) { failure = e; });
  io.run_for(std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(out.has_value()) << "handler did not finish";
  return out ? std::move(*out) : server::Response{};
}

// A handler that answers 200 "next" and records that it ran.
inline server::Handler nextHandler(int* calls = nullptr) {
  return [calls](server::Exchange& ex) -> asio::awaitable<server::Response> {
    if (calls) ++*calls;
    co_return server::textResponse(ex.request, http::status::ok, "next");
  };
}

inline std::string header(const server::Response& res, std::string_view name) { return std::string(res[name]); }

}  // namespace tolvane::api::testing
