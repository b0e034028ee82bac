#pragma once
// Method-and-path routing for the API. A pattern is a slash-separated path whose segments are
// literals or "{name}" (exactly one non-empty segment, matched decoded). When several patterns fit a path,
// the most specific wins whatever the registration order: at the first segment where two
// patterns differ, a literal beats a wildcard; a route with a method beats one for any method.
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/http.h"

namespace tolvane::api {

// The decoded values of a matched route's wildcards.
class PathParams {
 public:
  void set(std::string name, std::string value);
  // The value of `{name}`, or "" when the route has no such wildcard.
  const std::string& get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

using RouteHandler = std::function<boost::asio::awaitable<server::Response>(server::Exchange&, const PathParams&)>;

class Router {
 public:
  // `method` is an upper-case method name, or "" for any method. A GET route also answers HEAD
  // (without a body).
  void handle(std::string method, std::string_view pattern, RouteHandler h);

  // Unknown path: 404 "404 page not found"; a path known under other methods: 405
  // "Method Not Allowed" with Allow listing them. Both plain text.
  boost::asio::awaitable<server::Response> serve(server::Exchange& ex) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    RouteHandler handler;
  };
  std::vector<Route> routes_;
};

// For a HEAD request: drops the body and keeps Content-Length at what a GET would have sent.
void dropBodyForHead(const server::Request& req, server::Response& res);

}  // namespace tolvane::api
