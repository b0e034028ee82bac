/*
 * Decides which HTTP requests reach the application, and hands the browser its token cookie.
 * Refusal holds the decision; Protect applies it in front of a handler, and HeadCheck applies it
 * to a request head alone, letting a right query token through. Bootstrap has to wrap Protect,
 * since it answers a right query token itself and passes everything else inward. The closures
 * these return share a const copy of the guard, so they need no locking among themselves.
 */
#include "api/guard.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/text.h"

namespace tolvane::api {

namespace http = server::http;
namespace urls = boost::urls;

namespace {

constexpr size_t tokenBytes = 32;

// "host:port" or "[v6]:port" into its parts; a missing port, a stray bracket or a bare IPv6
// address (more than one colon) does not split.
std::optional<std::pair<std::string_view, std::string_view>> splitHostPort(std::string_view hp) {
  // The last colon, so that "[::1]:4321" splits after the bracket. A bare "::1" leaves ":" as its
  // host and is turned down below for the colon in it.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hp.substr(0, colon);
  std::string_view port = hp.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return std::nullopt;
    // The host starts with '[' and ends with ']', so it has at least two characters and the
    // subtraction cannot wrap.
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair{host, port};
}

// Dotted-quad IPv4 only, each part 0-255 without leading zeros.
std::optional<uint32_t> parseIPv4(std::string_view s) {
  uint32_t addr = 0;
  auto parts = base::split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  for (auto part : parts) {
    // Three digits at most keep v below 1000, so it cannot overflow. A leading zero is refused
    // because other parsers read it as octal: 0177 would be 127 to them.
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    unsigned v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + unsigned(c - '0');
    }
    if (v > 255) return std::nullopt;
    addr = (addr << 8) | v;
  }
  return addr;
}

bool isLoopbackIP(std::string_view s) {
  if (auto v4 = parseIPv4(s)) return (*v4 >> 24) == 127;
  // INET6_ADDRSTRLEN counts the terminating zero, so text of that length or more cannot be an IPv6
  // address.
  if (s.find(':') == std::string_view::npos || s.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a zero-terminated string, which a view does not promise.
  std::string text{s};
  in6_addr a{};
  if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  // An IPv4-mapped address is the IPv4 address it carries.
  return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
}

// The first cookie called `name` across every Cookie header, surrounding quotes removed.
std::optional<std::string_view> cookieValue(const server::Request& req, std::string_view name) {
  // A request may carry several Cookie headers, and operator[] would show the first one only.
  auto [first, last] = req.equal_range(http::field::cookie);
  for (auto f = first; f != last; ++f) {
    for (auto part : base::split(f->value(), ';')) {
      part = base::trimSpace(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::trimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = base::trimSpace(part.substr(eq + 1));
      // The length check keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      // The first match ends the search even when its value is wrong; a later cookie of the same
      // name is not tried.
      return v;
    }
  }
  return std::nullopt;
}

// The first value of query parameter `name`, decoded; nullopt when absent or the target does
// not parse.
std::optional<std::string> queryValue(const server::Request& req, std::string_view name) {
  auto u = urls::parse_origin_form(req.target());
  if (!u) return std::nullopt;
  auto params = u->params();
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return std::string((*it).value);
}

// Cookie values cannot hold every byte; drop those that would break the header, as browsers
// would refuse them anyway, and quote values with spaces or commas.
std::string cookieSafe(std::string_view v) {
  std::string out;
  for (char c : v) {
    unsigned char b = static_cast<unsigned char>(c);
    // The base64url characters of a NewToken token all pass unchanged.
    if (b >= 0x20 && b < 0x7f && c != '"' && c != ';' && c != '\\') out += c;
  }
  // cookieValue strips these quotes again when the cookie comes back.
  if (out.find_first_of(" ,") != std::string::npos) out = '"' + out + '"';
  return out;
}

// Go-style form encoding: only unreserved characters stay as they are, space becomes '+'.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // High half of the byte first: '&' is 0x26 and becomes "%26".
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  }
  return out;
}

// Folds ASCII letters only, whatever the locale. The sizes are compared first because std::equal
// reads as much of b as a is long.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Empty when the header is absent, which the callers take as a request without an origin.
std::string_view originOf(const server::Request& req) { return req[http::field::origin]; }

// The guard and the handler are taken by value, so the coroutine frame owns them across
// suspension. The exchange is only referenced and must outlive the coroutine.
boost::asio::awaitable<server::Response> bootstrap(std::shared_ptr<const Guard> g, server::Handler next,
                                                   server::Exchange& ex) {
  const auto& req = ex.request;
  auto u = urls::parse_origin_form(req.target());
  if (u) {
    auto params = u->params();
    auto it = params.find(tokenParam);
    // Looks at the first value of the parameter, as queryValue does, so HeadCheck and this
    // function agree on which requests are answered here.
    if (it != params.end() && g->matches((*it).value)) {
      std::vector<std::pair<std::string, std::string>> rest;
      for (auto p : params) {
        // Drops every parameter of that name, not just the matching one, so no token value is left
        // in the new URL.
        if (p.key == tokenParam) continue;
        rest.emplace_back(std::string(p.key), p.has_value ? std::string(p.value) : std::string());
      }
      // Sorted by key, with repeated keys left in the order they came: "z=2&a=1&a=0" becomes
      // "a=1&a=0&z=2".
      std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // The path stays encoded, so an escape such as %20 reaches the Location header as it was
      // sent.
      std::string location{u->encoded_path()};
      // "//host/path" would be read as another site; keep the redirect on this one.
      size_t slashes = location.find_first_not_of("/\\");
      // A path of nothing but slashes has no such character; all of it then counts as slashes.
      if (slashes == std::string::npos) slashes = location.size();
      if (slashes > 1 || location.empty()) location = "/" + location.substr(slashes);
      if (!rest.empty()) {
        location += '?';
        for (size_t i = 0; i < rest.size(); ++i) {
          if (i) location += '&';
          location += queryEscape(rest[i].first);
          location += '=';
          location += queryEscape(rest[i].second);
        }
      }
      server::Response res{http::status::found, req.version()};
      res.set(http::field::location, location);
      // HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps browsers
      // from sending it with requests that other sites start. Without an expiry it is a session
      // cookie.
      res.set(http::field::set_cookie,
              std::string(tokenCookie) + "=" + cookieSafe(g->token()) + "; Path=/; HttpOnly; SameSite=Strict");
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_return res;
    }
  }
  // A missing or wrong token is no error at this point; the wrapped handler decides.
  co_return co_await next(ex);
}

// The refusal is settled before the wrapped handler is started, so that handler never sees a
// refused request.
boost::asio::awaitable<server::Response> protect(std::shared_ptr<const Guard> g, server::Handler next,
                                                 server::Exchange& ex) {
  if (auto refused = g->Refusal(ex.request)) co_return std::move(*refused);
  co_return co_await next(ex);
}

}  // namespace

base::Result<std::string> NewToken() {
  unsigned char buf[tokenBytes];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal before
  // delivering any; the loop goes on until the buffer is full.
  while (got < sizeof buf) {
    ssize_t n = getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::fromErrno("random token", errno);
    }
    got += size_t(n);
  }
  // 32 bytes are ten groups of three, giving 40 characters, and two bytes left over, giving 3
  // more: 43 without padding.
  return base::encodeBase64URL(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

bool isLoopbackHost(std::string_view host) {
  if (host.empty()) return false;
  if (auto hp = splitHostPort(host)) host = hp->first;
  // For "[::1]" without a port, which splitHostPort turns down.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  return isLoopbackIP(host);
}

Guard::Guard(std::string token, std::string_view boundAddr) : token_(std::move(token)) {
  auto hp = splitHostPort(boundAddr);
  if (!hp) return;
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    origins_.insert("http://" + std::string(name) + ":" + std::string(hp->second));
  }
}

// An empty candidate is refused first, so a guard with an empty token matches nothing, and a
// missing header or cookie value cannot pass.
bool Guard::matches(std::string_view candidate) const {
  if (candidate.empty() || candidate.size() != token_.size()) return false;
  // Every byte is looked at, so the time taken does not tell how long a prefix was right.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < candidate.size(); ++i) {
    // The XOR is zero only for equal bytes, and the OR keeps any difference seen so far.
    diff = diff | static_cast<unsigned char>(candidate[i] ^ token_[i]);
  }
  return diff == 0;
}

// A wrong credential does not end the search: a stale cookie still leaves the header and the query
// to be tried.
bool Guard::authenticated(const server::Request& req) const {
  if (auto c = cookieValue(req, tokenCookie); c && matches(*c)) return true;
  if (matches(req[tokenHeader])) return true;
  if (auto q = queryValue(req, tokenParam); q && matches(*q)) return true;
  return false;
}

// The order fixes the status when several things are wrong: 403 for Host or Origin, then 401 for
// the token, then 415 for the media type. A foreign page therefore learns nothing about its token.
std::optional<server::Response> Guard::Refusal(const server::Request& req) const {
  if (!isLoopbackHost(req[http::field::host])) return server::textResponse(req, http::status::forbidden, "forbidden");
  std::string_view origin = originOf(req);
  // An absent Origin passes, as browsers leave it out of ordinary navigation. One that is present
  // must equal an allowed origin byte for byte, case included.
  if (!origin.empty() && !origins_.contains(std::string(origin))) {
    return server::textResponse(req, http::status::forbidden, "forbidden");
  }
  if (!authenticated(req)) return server::textResponse(req, http::status::unauthorized, "unauthorized");
  std::string_view method = req.method_string();
  if (method == "POST" || method == "PUT" || method == "PATCH") {
    std::string_view ct = req[http::field::content_type];
    if (!ct.empty()) {
      std::string_view media = base::trimSpace(ct.substr(0, ct.find(';')));
      // HTML forms cannot send this media type, so a form on another page cannot produce an
      // accepted body.
      if (media != "application/json") {
        return server::textResponse(req, http::status::unsupported_media_type, "unsupported media type");
      }
    }
  }
  return std::nullopt;
}

server::HeadCheck Guard::HeadCheck() const {
  auto self = std::make_shared<const Guard>(*this);
  return [self](const server::Request& head) -> std::optional<server::Response> {
    // A valid ?token= is Bootstrap's to answer, with the whole request.
    if (head.target().find('?') != std::string_view::npos) {
      if (auto q = queryValue(head, tokenParam); q && self->matches(*q)) return std::nullopt;
    }
    // A wrong query token ends up here too, and may still pass on a cookie or header.
    return self->Refusal(head);
  };
}

std::vector<std::string> Guard::OriginPatterns() const {
  std::vector<std::string> out;
  for (const auto& o : origins_) out.push_back(o.substr(o.find("://") + 3));
  return out;
}

// Wider than the origin check in Refusal: an origin outside the allowed set also passes when it
// names the very host and port the request was sent to.
bool Guard::CheckOrigin(const server::Request& req) const {
  std::string_view origin = originOf(req);
  if (origin.empty()) return true;
  if (origins_.contains(std::string(origin))) return true;
  auto u = urls::parse_uri(origin);
  if (!u || !u->has_authority()) return false;
  std::string_view hostPort = u->encoded_host_and_port();
  return !hostPort.empty() && equalFold(hostPort, req[http::field::host]);
}

server::Handler Guard::Bootstrap(server::Handler next) const {
  auto self = std::make_shared<const Guard>(*this);
  return [self, next = std::move(next)](server::Exchange& ex) -> boost::asio::awaitable<server::Response> {
    // Only a request with a query can carry the token parameter; the rest skip URL parsing and
    // the extra coroutine frame.
    if (ex.request.target().find('?') == std::string_view::npos) return next(ex);
    // Not a coroutine itself: it passes copies of its captures on, so the running request does not
    // depend on this closure staying alive.
    return bootstrap(self, next, ex);
  };
}

server::Handler Guard::Protect(server::Handler next) const {
  auto self = std::make_shared<const Guard>(*this);
  return [self, next = std::move(next)](server::Exchange& ex) { return protect(self, next, ex); };
}

std::shared_ptr<Guard> NewGuard(std::string token, std::string_view boundAddr) {
  return std::make_shared<Guard>(std::move(token), boundAddr);
}

}  // namespace tolvane::api
