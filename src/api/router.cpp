/*
 * Registers handlers under a method and a path pattern, then picks the best match for a request
 * and awaits it. The raw path is first checked for canonical form, then split, decoded and
 * compared with the registered routes in one scan. That scan gathers both the best route and the
 * methods that would have been accepted, so 404 and 405 need no second pass. There is no locking,
 * so registering must not overlap with serving.
 */
#include "api/router.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <optional>
#include <set>

#include "base/text.h"

namespace tolvane::api {

namespace http = server::http;
namespace urls = boost::urls;

void PathParams::set(std::string name, std::string value) {
  // A repeated name overwrites: a pattern such as /{id}/x/{id} keeps the later value.
  for (auto& [n, v] : values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(name), std::move(value));
}

const std::string& PathParams::get(std::string_view name) const {
  // Static, because the caller gets a reference that has to outlive this call.
  static const std::string none;
  for (const auto& [n, v] : values_) {
    if (n == name) return v;
  }
  return none;
}

void Router::handle(std::string method, std::string_view pattern, RouteHandler h) {
  Route r{std::move(method), {}, std::move(h)};
  if (base::startsWith(pattern, "/")) pattern.remove_prefix(1);
  for (auto seg : base::split(pattern, '/')) {
    // The size test comes first because front() and back() are undefined on an empty segment,
    // which a pattern ending in a slash produces.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      r.segments.push_back({std::string(seg.substr(1, seg.size() - 2)), true});
    } else {
      r.segments.push_back({std::string(seg), false});
    }
  }
  routes_.push_back(std::move(r));
}

void dropBodyForHead(const server::Request& req, server::Response& res) {
  if (req.method() != http::verb::head) return;
  // The size has to be read before the clear. An already empty body leaves the handler's own
  // Content-Length alone.
  size_t n = res.body().size();
  res.body().clear();
  if (n > 0) res.content_length(n);
}

namespace {

// The path with "." and ".." resolved and repeated slashes collapsed; a trailing slash stays.
std::string cleanPath(std::string_view p) {
  std::vector<std::string_view> out;
  for (auto seg : base::split(p, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  std::string clean;
  for (auto seg : out) {
    clean += '/';
    clean += seg;
  }
  // /a/b/ keeps its slash, while /a/.. empties the list and becomes /.
  if (clean.empty() || (p.size() > 1 && p.back() == '/')) clean += '/';
  return clean;
}

bool methodFits(std::string_view routeMethod, std::string_view method) {
  return routeMethod.empty() || routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

}  // namespace

boost::asio::awaitable<server::Response> Router::serve(server::Exchange& ex) const {
  const auto& req = ex.request;
  auto u = urls::parse_origin_form(req.target());
  if (!u) co_return server::textResponse(req, http::status::bad_request, "400 Bad Request");
  std::string_view rawPath = u->encoded_path();
  std::string clean = cleanPath(rawPath);
  if (clean != rawPath) {
    // Redirect to the canonical path, so that one path never reaches two routes.
    if (u->has_query()) clean += "?" + std::string(u->encoded_query());
    server::Response res{http::status::moved_permanently, req.version()};
    res.set(http::field::location, clean);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    co_return res;
  }

  std::vector<std::string> segments;
  rawPath.remove_prefix(1);
  for (auto seg : base::split(rawPath, '/')) {
    // Decoding after the split keeps an encoded slash inside its segment: a%2Fb is one value, a/b.
    auto pct = urls::make_pct_string_view(seg);
    if (!pct) co_return server::textResponse(req, http::status::bad_request, "400 Bad Request");
    segments.push_back(pct->decode());
  }

  const std::string_view method = req.method_string();
  const Route* best = nullptr;
  std::set<std::string> allowed;
  bool pathKnown = false;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool fits = true;
    for (size_t i = 0; i < segments.size() && fits; ++i) {
      fits = r.segments[i].wildcard ? !segments[i].empty() : r.segments[i].text == segments[i];
    }
    if (!fits) continue;
    pathKnown = true;
    if (!methodFits(r.method, method)) {
      // Routes with an empty method fit any request, so the names gathered here are real ones; the
      // set sorts them for Allow.
      allowed.insert(r.method);
      if (r.method == "GET") allowed.insert("HEAD");
      continue;
    }
    if (!best) {
      best = &r;
      continue;
    }
    // At the first segment where the two differ, the literal is the more specific.
    int order = 0;
    for (size_t i = 0; i < segments.size() && order == 0; ++i) {
      if (r.segments[i].wildcard != best->segments[i].wildcard) order = r.segments[i].wildcard ? -1 : 1;
    }
    // Same shape: the route naming a method wins. On a full tie order stays 0 and the earlier
    // registration is kept.
    if (order == 0 && best->method.empty() && !r.method.empty()) order = 1;
    if (order > 0) best = &r;
  }

  server::Response res;
  if (best) {
    PathParams params;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (best->segments[i].wildcard) params.set(best->segments[i].text, segments[i]);
    }
    // params lives in this coroutine's frame, so the handler may use its reference until it
    // finishes.
    res = co_await best->handler(ex, params);
  } else if (!pathKnown) {
    res = server::textResponse(req, http::status::not_found, "404 page not found");
  } else {
    std::string allow;
    for (const auto& m : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    res = server::textResponse(req, http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, allow);
  }
  dropBodyForHead(req, res);
  co_return res;
}

}  // namespace tolvane::api
