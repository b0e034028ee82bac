/*
 * Relays HTTP requests and upgraded connections to one fixed upstream server. The address is
 * parsed once, when the handler is made; a request then opens its own upstream connection, sends
 * an adjusted copy of itself and reads until the head of the answer is complete. Up to that point
 * a failure becomes an ordinary 502 response. After it the coroutine takes the client stream out
 * of the Exchange and copies raw bytes, so an error can only end the connection.
 */
#include "devproxy.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>

#include "base/log.h"
#include "base/text.h"
#include "sync/completion.h"

namespace tolvane::service {

namespace {

namespace asio = server::asio;
namespace beast = server::beast;
namespace http = server::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using sync::useTuple;

constexpr size_t maxResponseHead = 64 * 1024;
// Hot reload can make the dev server compile for a while before it answers.
constexpr auto headTimeout = 120s;

struct Upstream {
  tcp::endpoint endpoint;
  bool ok = false;
};

Upstream parseUpstream(const std::string& url) {
  Upstream u;
  std::string_view s = url;
  if (!base::startsWith(s, "http://")) return u;
  s.remove_prefix(7);
  // The last colon separates the port, so an IPv6 host keeps its own colons: "[::1]:5173" gives
  // host "[::1]", then "::1" without the brackets, and port 5173.
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return u;
  boost::system::error_code ec;
  std::string host{s.substr(0, colon)};
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return u;
  int port = std::atoi(std::string(s.substr(colon + 1)).c_str());
  if (port <= 0 || port > 65535) return u;
  u.endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
  u.ok = true;
  return u;
}

bool hasToken(std::string_view list, std::string_view token) {
  // The header is a comma-separated list compared without case, so "keep-alive, Upgrade" matches
  // "upgrade". Equal sizes are required first, or a mere prefix would match.
  for (std::string_view part : base::split(list, ',')) {
    part = base::trimSpace(part);
    if (part.size() == token.size() && strncasecmp(part.data(), token.data(), token.size()) == 0) return true;
  }
  return false;
}

bool isUpgrade(const server::Request& req) {
  auto c = req.find(http::field::connection);
  return c != req.end() && hasToken(c->value(), "upgrade") && req.find(http::field::upgrade) != req.end();
}

server::Response badGateway(const server::Request& req) {
  return server::textResponse(req, http::status::bad_gateway, "502 bad gateway: the front-end dev server did not answer");
}

std::string endpointText(const tcp::endpoint& e) {
  std::string host = e.address().to_string();
  if (e.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(e.port());
}

// Logs why the dev server could not be used (without the query, which may hold the token).
server::Response failed(const server::Request& req, const std::string& what, beast::error_code ec) {
  base::logf("dev proxy: %s %s: %s: %s", std::string(req.method_string()).c_str(),
             std::string(req.target().substr(0, req.target().find('?'))).c_str(), what.c_str(), ec.message().c_str());
  return badGateway(req);
}

// The response head with its connection headers replaced by "Connection: close": the client
// connection ends with this response, so the next request comes back through the guard.
std::string closingHead(std::string_view head) {
  std::string out;
  size_t pos = 0;
  bool firstLine = true;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 2;
    if (line.empty()) break;
    if (!firstLine) {
      std::string_view name = line.substr(0, line.find(':'));
      if ((name.size() == 10 && strncasecmp(name.data(), "connection", 10) == 0) ||
          (name.size() == 10 && strncasecmp(name.data(), "keep-alive", 10) == 0)) {
        continue;
      }
    }
    firstLine = false;
    // Content-Length and Transfer-Encoding lines stay, since the body bytes that follow are passed
    // on undecoded.
    out += line;
    out += "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  return out;
}

// Copies bytes from one stream to the other until end of stream, then half-closes the other.
asio::awaitable<void> pump(beast::tcp_stream& from, beast::tcp_stream& to) {
  char buf[16384];
  for (;;) {
    auto [rec, n] = co_await from.async_read_some(asio::buffer(buf), useTuple);
    if (n > 0) {
      auto [wec, m] = co_await asio::async_write(to, asio::buffer(buf, n), useTuple);
      if (wec) break;
    }
    if (rec) break;
  }
  // Only the sending side is shut, so the opposite direction can still finish. The error is
  // dropped because the peer may already be gone.
  beast::error_code ec;
  to.socket().shutdown(tcp::socket::shutdown_send, ec);
}

// The pointer is taken by value so that the coroutine frame keeps the address alive; `ex` is a
// reference and must outlive the coroutine.
asio::awaitable<server::Response> proxyOnce(std::shared_ptr<const Upstream> up, server::Exchange& ex) {
  const server::Request& req = ex.request;
  if (!up->ok) co_return badGateway(req);
  if (ex.bodyTooLarge) {
    co_return server::textResponse(req, http::status::payload_too_large, "request body too large");
  }
  auto exec = co_await asio::this_coro::executor;

  // Opened close-on-exec from the start, like every socket of the service.
  int fd = ::socket(up->endpoint.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return badGateway(req);
  tcp::socket sock(exec);
  beast::error_code aec;
  // Once assigned, the socket owns the descriptor; only a failed assign leaves closing it to this
  // code.
  sock.assign(up->endpoint.protocol(), fd, aec);
  if (aec) {
    ::close(fd);
    co_return badGateway(req);
  }
  beast::tcp_stream upstream(std::move(sock));
  upstream.expires_after(5s);
  if (auto [ec] = co_await upstream.async_connect(up->endpoint, useTuple); ec) {
    co_return failed(req, "connect " + endpointText(up->endpoint), ec);
  }

  bool upgrade = isUpgrade(req);
  // The copy is edited, not the request. Its body is already in memory, so Transfer-Encoding is
  // dropped and prepare_payload sets a Content-Length where one is needed.
  server::Request out = req;
  for (auto f : {http::field::keep_alive, http::field::proxy_connection, http::field::te, http::field::trailer,
                 http::field::transfer_encoding, http::field::expect}) {
    out.erase(f);
  }
  // An upgrade keeps its Connection and Upgrade headers, which the dev server needs to answer 101.
  // Any other request asks for close, because pump knows the end of an answer only by the end of
  // the stream.
  if (!upgrade) {
    out.erase(http::field::upgrade);
    out.set(http::field::connection, "close");
  }
  std::string client = ex.remote.address().to_string();
  if (auto xff = out.find("X-Forwarded-For"); xff != out.end()) client = std::string(xff->value()) + ", " + client;
  out.set("X-Forwarded-For", client);
  out.prepare_payload();
  upstream.expires_after(30s);
  if (auto [ec, n] = co_await http::async_write(upstream, out, useTuple); ec) {
    co_return failed(req, "send request", ec);
  }

  // Read the head of the answer; until its first byte arrives a failure is still a 502.
  std::string head;
  // One deadline covers all reads of the head; it is not renewed for each read.
  upstream.expires_after(headTimeout);
  size_t headEnd;
  for (;;) {
    char buf[8192];
    auto [ec, n] = co_await upstream.async_read_some(asio::buffer(buf), useTuple);
    head.append(buf, n);
    if ((headEnd = head.find("\r\n\r\n")) != std::string::npos) break;
    if (head.size() > maxResponseHead) co_return failed(req, "read answer", http::error::header_limit);
    if (ec) co_return failed(req, "read answer", ec);
  }
  // An event stream or WebSocket may stay silent for long, so the head's deadline must not remain
  // in force.
  upstream.expires_never();
  std::string rest = head.substr(headEnd + 4);
  head.resize(headEnd + 4);
  // In "HTTP/1.1 101 ..." the status starts at offset 9. The size test keeps compare from throwing
  // on a very short head.
  bool switching = head.size() > 12 && head.compare(9, 3, "101") == 0;
  std::string first = (switching ? head : closingHead(head)) + rest;

  // From here on the bytes flow through as they come; the connection is no longer the server's.
  beast::tcp_stream conn = ex.takeStream();
  if (auto [ec, n] = co_await asio::async_write(conn, asio::buffer(first), useTuple); ec) co_return server::Response{};
  if (switching) {
    // Bytes the client sent right behind its upgrade request may already sit in this buffer. They
    // must go out before pump starts, or the new protocol would lose its beginning.
    if (ex.buffer && ex.buffer->size() > 0) {
      auto [ec, n] = co_await asio::async_write(upstream, ex.buffer->data(), useTuple);
      if (ec) co_return server::Response{};
      ex.buffer->consume(ex.buffer->size());
    }
    // Both directions run at once, and the wait lasts until both have ended.
    co_await (pump(upstream, conn) && pump(conn, upstream));
  } else {
    co_await pump(upstream, conn);
  }
  co_return server::Response{};
}

}  // namespace

server::Handler devProxy(std::string upstream) {
  auto up = std::make_shared<const Upstream>(parseUpstream(upstream));
  return [up](server::Exchange& ex) { return proxyOnce(up, ex); };
}

}  // namespace tolvane::service
