#include "router.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"

namespace tolvane::service {

namespace {

using server::http::status;

server::Response redirect(const server::Request& req, std::string location) {
  server::Response res = server::textResponse(req, status::moved_permanently, "Moved Permanently");
  res.set(server::http::field::location, location);
  return res;
}

// The decoded path of the request target, or nothing when its escapes are malformed.
std::optional<std::string> decodedPath(std::string_view target) {
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw.find('%') == std::string_view::npos) return std::string(raw);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (i + 2 >= raw.size() || !isxdigit(static_cast<unsigned char>(raw[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
      return std::nullopt;
    }
    out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// A decoded path written back as a request path: bytes that cannot stand for themselves escaped.
std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '%' || c == '?' || c == '#' || c == '"' || c == '<' || c == '>' || c == '\\' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// True when cleanPath would return the path unchanged.
bool isClean(std::string_view p) {
  return p.find("//") == std::string_view::npos && p.find("/./") == std::string_view::npos &&
         p.find("/../") == std::string_view::npos && !base::endsWith(p, "/.") && !base::endsWith(p, "/..");
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  for (std::string_view seg : base::split(path, '/')) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  bool trailing =
      path.back() == '/' || base::endsWith(path, "/.") || base::endsWith(path, "/..") || path == "." || path == "..";
  if (out.empty() || trailing) out += '/';
  if (out == "//") out = "/";
  return out;
}

namespace {

// An answer that is ready at once, as an awaitable.
server::asio::awaitable<server::Response> ready(server::Response res) { co_return res; }

}  // namespace

// Not a coroutine itself: it picks the handler and hands back that handler's awaitable, so that a
// routed request costs no coroutine frame of its own.
server::Handler outerRouter(Routes routes) {
  auto r = std::make_shared<const Routes>(std::move(routes));
  return [r](server::Exchange& ex) -> server::asio::awaitable<server::Response> {
    const server::Request& req = ex.request;
    std::string_view target = req.target();
    std::string_view query;
    if (size_t q = target.find('?'); q != std::string_view::npos) query = target.substr(q);
    std::string_view p = target.substr(0, target.size() - query.size());
    std::string decoded;
    if (p.find('%') != std::string_view::npos) {
      std::optional<std::string> d = decodedPath(p);
      if (!d) return ready(server::textResponse(req, status::bad_request, "400 Bad Request"));
      decoded = std::move(*d);
      p = decoded;
    }
    if (p.empty() || p[0] != '/') return ready(server::textResponse(req, status::bad_request, "400 Bad Request"));

    // Like any tidy HTTP router: an unclean path, or a subtree's name without its slash, is sent
    // to its canonical form rather than matched loosely.
    if (req.method() != server::http::verb::connect && !isClean(p)) {
      return ready(redirect(req, escapePath(cleanPath(p)) + std::string(query)));
    }
    auto under = [&](std::string_view prefix) { return p.rfind(prefix, 0) == 0; };
    std::string_view subtrees[] = {"/api", r->dev ? "/debug/pprof" : "/debug"};
    for (std::string_view s : subtrees) {
      if (p == s) return ready(redirect(req, std::string(s) + "/" + std::string(query)));
    }

    if (under("/api/")) return r->api(ex);
    if (r->dev) {
      if (under("/debug/pprof/")) return r->pprof(ex);
    } else if (under("/debug/")) {
      return ready(server::textResponse(req, status::not_found, "404 page not found"));
    }
    return r->web(ex);
  };
}

}  // namespace tolvane::service
