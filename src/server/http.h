#pragma once
// The contract between the HTTP server and everything that answers requests: a handler is a
// coroutine that receives one request (with its connection, should it take the connection over
// for a WebSocket) and returns the response to send.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// Request bodies are read up to this size; a longer body is cut there and flagged, and the
// connection is closed after the reply (nothing the API accepts is larger).
inline constexpr size_t maxBodyBytes = 1 << 20;

struct Exchange {
  Request request;
  // True when the body was longer than maxBodyBytes; `request.body()` then holds only a prefix.
  bool bodyTooLarge = false;
  asio::ip::tcp::endpoint remote;

  // The connection, for a handler that takes it over (the WebSocket upgrade). After takeStream
  // the server forgets the connection: the handler's returned response is ignored, and
  // shutdown does not wait for it.
  beast::tcp_stream* stream = nullptr;
  beast::flat_buffer* buffer = nullptr;  // bytes already read past the request, if any
  bool takenOver = false;
  // Set by the server: tells it the connection is no longer its own (called by takeStream, on the
  // connection's executor).
  std::function<void()> onTakeOver;
  beast::tcp_stream takeStream() {
    takenOver = true;
    if (onTakeOver) onTakeOver();
    return std::move(*stream);
  }
};

using Handler = std::function<asio::awaitable<Response>(Exchange&)>;

// A decision on a request taken from its head alone, before any of its body is read: a response
// refuses the request (and the body is never read), none lets it go on to the Handler.
using HeadCheck = std::function<std::optional<Response>(const Request& head)>;

// Small reply builders shared by the guard, the routers and the API.
// Plain text: Content-Type text/plain; charset=utf-8, X-Content-Type-Options: nosniff, and the
// message followed by a newline.
Response textResponse(const Request& req, http::status status, std::string_view message);
// Content-Type application/json; `body` is sent as given.
Response jsonResponse(const Request& req, http::status status, std::string body);

}  // namespace tolvane::server
