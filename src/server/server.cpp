#include "server/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "base/duration.h"
#include "base/log.h"
#include "base/text.h"
#include "sync/completion.h"

namespace tolvane::server {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using sync::useTuple;

// After refusing an oversized body the rest of it is read and dropped for a moment before closing,
// so the client receives the reply instead of a connection reset.
constexpr auto lingerTimeout = 2s;
// The server's own replies without a request (400, 431) get this long to leave.
constexpr auto rawReplyTimeout = 5s;
constexpr size_t readChunk = 16384;
// Reads while a request's head is incomplete are small: most heads are a few hundred bytes, and
// a connection that has sent nothing yet should cost next to nothing.
constexpr size_t headChunk = 2048;

}  // namespace

// A connection as Shutdown and the watchdog see it. Every field is touched only on the
// connection's strand.
struct Conn {
  explicit Conn(asio::any_io_executor s) : strand(s), watchdog(std::move(s)) {}
  asio::any_io_executor strand;
  beast::tcp_stream* stream = nullptr;  // null before the coroutine starts and after it ends
  bool idle = true;                     // waiting for the first byte of a request
  // When the connection is cut off unless it has moved on; max while the server itself is busy
  // with it (running the handler, writing). A plain field the watchdog polls, so that moving the
  // deadline on every request costs no timer operation.
  Clock::time_point deadline = Clock::time_point::max();
  asio::steady_timer watchdog;
};

struct Server::State {
  explicit State(Handler h, Settings s) : handler(std::make_shared<const Handler>(std::move(h))), settings(s) {}

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<const Handler> handler;                     // guarded by mu
  HeadCheck headCheck;                                        // set before Serve, then only read
  std::string trustedMark;                                    // set before Serve, then only read
  std::atomic<uint64_t> handlerVersion{0};                    // bumped by SetHandler, so connections re-read it
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;  // guarded by mu; served, not taken over
  uint64_t nextId = 0;                                        // guarded by mu
  bool acceptDone = false;                                    // guarded by mu
  base::Status acceptStatus;                                  // guarded by mu
  std::atomic<bool> closing{false};
  const Settings settings;

  // Refreshes a connection's copy of the handler when SetHandler has replaced it.
  void refreshHandler(std::shared_ptr<const Handler>* h, uint64_t* version) {
    if (handlerVersion.load(std::memory_order_acquire) == *version) return;
    std::lock_guard lock(mu);
    *h = handler;
    *version = handlerVersion.load(std::memory_order_relaxed);
  }
  void forget(uint64_t id) {
    std::lock_guard lock(mu);
    if (conns.erase(id) && conns.empty()) cv.notify_all();
  }
};

namespace {

// Removes the connection from the server's books however its coroutine ends.
struct ConnRegistration {
  std::shared_ptr<Server::State> state;
  std::shared_ptr<Conn> conn;
  uint64_t id;
  bool released = false;
  void release() {
    if (released) return;
    released = true;
    conn->stream = nullptr;
    conn->watchdog.cancel();
    state->forget(id);
  }
  ~ConnRegistration() { release(); }
};

std::string formatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  unsigned port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    return base::sprintf("[%s]:%u", host, port);
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  port = ntohs(a->sin_port);
  return base::sprintf("%s:%u", host, port);
}

// "host:port", "[v6]:port" or ":port" into its parts.
bool splitHostPort(const std::string& addr, std::string* host, std::string* port) {
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  if (host->find(':') != std::string::npos) return false;  // a bare IPv6 address needs brackets
  *port = addr.substr(colon + 1);
  return true;
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Accepts one pending connection, close-on-exec from the first instant so that no child started
// meanwhile can inherit it.
int acceptCloexec(int listenFd, sockaddr_storage* ss) {
  socklen_t len = sizeof *ss;
#ifdef __linux__
  return ::accept4(listenFd, reinterpret_cast<sockaddr*>(ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  int fd = ::accept(listenFd, reinterpret_cast<sockaddr*>(ss), &len);
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  return fd;
#endif
}

// How often a connection's watchdog looks at its deadline: a tenth of the shorter timeout, so a
// timeout is enforced within 10 % of its length, but at least every second.
Clock::duration watchdogTick(const Settings& s) {
  auto tick = std::min(s.readTimeout, s.idleTimeout) / 10;
  return std::clamp<Clock::duration>(tick, 5ms, 1s);
}

// Closes the connection once its deadline has passed; ends when the connection does (or is taken
// over), which cancels the timer.
asio::awaitable<void> watch(std::shared_ptr<Conn> conn, Clock::duration tick) {
  for (;;) {
    conn->watchdog.expires_after(tick);
    auto [ec] = co_await conn->watchdog.async_wait(useTuple);
    if (ec || !conn->stream) co_return;
    if (Clock::now() >= conn->deadline) {
      conn->stream->close();
      co_return;
    }
  }
}

bool expectsContinue(const Request& req) {
  auto it = req.find(http::field::expect);
  if (it == req.end()) return false;
  std::string_view v = base::trimSpace(it->value());
  return v.size() == 12 && strncasecmp(v.data(), "100-continue", 12) == 0;
}

// A reply the server writes on its own when no request could be parsed; the connection closes.
asio::awaitable<void> writeRaw(Conn& conn, beast::tcp_stream& stream, std::string_view statusLine) {
  std::string msg = "HTTP/1.1 ";
  msg += statusLine;
  msg += "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  msg += statusLine;
  conn.deadline = Clock::now() + rawReplyTimeout;
  co_await asio::async_write(stream, asio::buffer(msg), useTuple);
}

// Reads and drops what the client still sends, for a short while, then lets the caller close.
asio::awaitable<void> linger(Conn& conn, beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  conn.deadline = Clock::now() + lingerTimeout;
  char scratch[2048];
  for (;;) {
    auto [err, n] = co_await stream.async_read_some(asio::buffer(scratch), useTuple);
    if (err) break;
  }
}

std::string pathOnly(const Request& req) {
  std::string_view t = req.target();
  return std::string{t.substr(0, t.find('?'))};
}

// Whether the head read so far carries the trusted mark, which admits it to the large limit: in
// what the parser has taken in already (the request line and the whole fields before the cut) or
// in the bytes buffered after them.
bool trusted(const Server::State& state, const Request& started, const beast::flat_buffer& buffer) {
  const std::string& mark = state.trustedMark;
  if (mark.empty()) return false;
  if (started.target().find(mark) != std::string_view::npos) return true;
  for (const auto& field : started) {
    if (field.value().find(mark) != std::string_view::npos) return true;
  }
  auto data = buffer.data();
  std::string_view head(static_cast<const char*>(data.data()), data.size());
  return head.find(mark) != std::string_view::npos;
}

// Answers a connection beyond the limit without serving it: what the client already sent is read
// and dropped (so the close does not reset the reply away), then 503 and the close.
void refuseConnection(int fd) {
  char scratch[4096];
  for (int i = 0; i < 16; i++) {
    ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  static constexpr std::string_view reply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nConnection: close\r\nContent-Length: 21\r\n\r\n"
      "too many connections\n";
  (void)!::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

using Parser = http::request_parser<http::string_body>;

// Writes a reply to `req` (only its head for a HEAD request); false when the write failed.
asio::awaitable<bool> writeReply(beast::tcp_stream& stream, const Request& req, Response& res, bool keepAlive) {
  res.version(req.version());
  res.keep_alive(keepAlive);
  if (!res.has_content_length() && !res.chunked()) res.prepare_payload();
  if (req.method() == http::verb::head) {
    http::response_serializer<http::string_body> sr{res};
    auto [ec, n] = co_await http::async_write_header(stream, sr, useTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, res, useTuple);
  co_return !ec;
}

// One connection's requests, read, answered and written one after another. Every member is
// touched only by the connection's coroutine, on its strand.
class ConnServer {
 public:
  ConnServer(Server::State& state, Conn& conn, beast::tcp_stream& stream, tcp::endpoint remote)
      : state_(state), cfg_(state.settings), conn_(conn), stream_(stream), remote_(std::move(remote)) {}

  asio::awaitable<void> run(ConnRegistration& reg) {
    for (bool first = true;; first = false) {
      if (!startRequest(first)) co_return;
      Parser parser;
      if (!co_await readHead(parser)) co_return;
      if (state_.headCheck) {
        if (std::optional<Response> refused = checkHead(parser.get())) {
          // Without a body to skip, the connection can serve the next request; otherwise it ends
          // here and the body is drained unread for a moment, so that the client sees the reply.
          const bool bodyPending = !parser.is_done();
          const Request& req = parser.get();
          bool keepAlive = req.keep_alive() && refused->keep_alive() && !bodyPending && !state_.closing.load();
          conn_.deadline = Clock::now() + rawReplyTimeout;
          if (!co_await writeReply(stream_, req, *refused, keepAlive)) co_return;
          if (keepAlive) continue;
          if (bodyPending) co_await linger(conn_, stream_);
          co_return;
        }
      }
      std::optional<bool> tooLarge = co_await readBody(parser);
      if (!tooLarge) co_return;
      conn_.deadline = Clock::time_point::max();  // no write timeout, and the handler may take its time

      Exchange ex;
      ex.request = parser.release();
      ex.bodyTooLarge = *tooLarge;
      ex.remote = remote_;
      ex.stream = &stream_;
      ex.buffer = &buffer_;
      ex.onTakeOver = [&reg] { reg.release(); };
      Response res = co_await answer(ex);
      if (ex.takenOver) co_return;  // the stream now belongs to the handler

      const Request& req = ex.request;
      bool keepAlive = req.keep_alive() && res.keep_alive() && !*tooLarge && !state_.closing.load();
      if (!co_await writeReply(stream_, req, res, keepAlive)) co_return;
      if (!keepAlive) {
        if (*tooLarge) {
          co_await linger(conn_, stream_);
        } else {
          beast::error_code ec;
          stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        }
        co_return;
      }
    }
  }

 private:
  // Sets the deadline for the start of the next request; false when the server is closing and
  // nothing of a request has arrived. The first request's read deadline runs from the accept; a
  // kept-alive connection gets the idle timeout until the request's first byte, and from there
  // the read timeout for the whole request.
  bool startRequest(bool first) {
    firstRequest_ = first;
    if (first) conn_.deadline = Clock::now() + cfg_.readTimeout;
    conn_.idle = buffer_.size() == 0;
    if (conn_.idle) {
      if (state_.closing.load()) return false;
      if (!first) conn_.deadline = Clock::now() + cfg_.idleTimeout;
    } else if (!first) {
      conn_.deadline = Clock::now() + cfg_.readTimeout;
    }
    return true;
  }

  // Takes `n` bytes just read into the buffer; the first byte of a request starts its read timeout.
  void received(size_t n) {
    buffer_.commit(n);
    if (conn_.idle) {
      conn_.idle = false;
      if (!firstRequest_) conn_.deadline = Clock::now() + cfg_.readTimeout;
    }
  }

  // Parses a request's head. Bytes already buffered are parsed in place; the socket is read only
  // when more are needed (the usual keep-alive request costs one read). A head is held to the
  // small limit unless it carries the trusted mark (the access token): then, and only then, it
  // may grow to the large one. False when the connection ends (a malformed or oversized head is
  // answered first).
  asio::awaitable<bool> readHead(Parser& parser) {
    parser.header_limit(static_cast<uint32_t>(cfg_.smallHeaderBytes));
    parser.body_limit(boost::none);  // checked in readBody, so an oversized body still reaches the handler
    bool largeHead = false;
    for (;;) {
      if (buffer_.size() > 0) {
        beast::error_code ec;
        buffer_.consume(parser.put(buffer_.data(), ec));
        if (!ec && parser.is_header_done()) co_return true;
        if (ec == http::error::header_limit && !largeHead && trusted(state_, parser.get(), buffer_)) {
          // The parser goes on where it stopped (it keeps its request line), with the large limit.
          largeHead = true;
          parser.header_limit(static_cast<uint32_t>(maxHeaderBytes));
          continue;
        }
        if (ec && ec != http::error::need_more) {
          co_await writeRaw(conn_, stream_,
                            ec == http::error::header_limit ? "431 Request Header Fields Too Large" : "400 Bad Request");
          co_return false;
        }
      }
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(headChunk), useTuple);
      if (ec) co_return false;  // closed, reset, or cut off by the watchdog
      received(n);
    }
  }

  // The decision that needs only the head, taken before a byte of the body is read: the refusal,
  // or nullopt to serve the request.
  std::optional<Response> checkHead(const Request& head) {
    try {
      return state_.headCheck(head);
    } catch (const std::exception& e) {
      base::logf("server: head check for %s failed: %s", pathOnly(head).c_str(), e.what());
      return textResponse(head, http::status::internal_server_error, "internal server error");
    }
  }

  // Reads the body up to maxBodyBytes: whether it was too large (then it is not read, or not
  // further), or nullopt when the connection ends (a malformed body is answered first).
  asio::awaitable<std::optional<bool>> readBody(Parser& parser) {
    if (auto len = parser.content_length(); len && *len > maxBodyBytes) co_return true;
    if (parser.is_done()) co_return false;
    if (expectsContinue(parser.get()) && parser.get().version() == 11) {
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(cont), useTuple);
      if (ec) co_return std::nullopt;
    }
    parser.body_limit(maxBodyBytes);
    parser.eager(true);
    for (;;) {
      beast::error_code ec;
      size_t used = buffer_.size() > 0 ? parser.put(buffer_.data(), ec) : 0;
      buffer_.consume(used);
      if (ec == http::error::body_limit) co_return true;
      if (ec && ec != http::error::need_more) {
        co_await writeRaw(conn_, stream_, "400 Bad Request");
        co_return std::nullopt;
      }
      if (parser.is_done()) co_return false;
      if (used == 0 || buffer_.size() == 0) {
        auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(readChunk), useTuple);
        if (rec) co_return std::nullopt;
        received(n);
      }
    }
  }

  // The handler's reply; a handler that throws is logged and answered 500.
  asio::awaitable<Response> answer(Exchange& ex) {
    std::string failure;
    try {
      state_.refreshHandler(&handler_, &handlerVersion_);
      if (*handler_) co_return co_await (*handler_)(ex);
      co_return textResponse(ex.request, http::status::not_found, "404 page not found");
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (ex.takenOver) co_return Response{};  // the handler failed after taking the stream: nothing to answer
    base::logf("server: handler for %s %s failed: %s", std::string(ex.request.method_string()).c_str(),
               pathOnly(ex.request).c_str(), failure.c_str());
    co_return textResponse(ex.request, http::status::internal_server_error, "internal server error");
  }

  Server::State& state_;
  const Settings& cfg_;
  Conn& conn_;
  beast::tcp_stream& stream_;
  const tcp::endpoint remote_;
  beast::flat_buffer buffer_;
  bool firstRequest_ = true;
  std::shared_ptr<const Handler> handler_;
  uint64_t handlerVersion_ = ~uint64_t{0};
};

asio::awaitable<void> serveConn(std::shared_ptr<Server::State> state, std::shared_ptr<Conn> conn, uint64_t id,
                                tcp::socket socket, tcp::endpoint remote) {
  beast::tcp_stream stream(std::move(socket));
  ConnRegistration reg{state, conn, id};
  conn->stream = &stream;
  asio::co_spawn(conn->strand, watch(conn, watchdogTick(state->settings)), asio::detached);
  ConnServer served(*state, *conn, stream, std::move(remote));
  co_await served.run(reg);
}

int poolSize(const Settings& s) {
  if (s.threads > 0) return s.threads;
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 2, 4);
}

}  // namespace

// The io_context learns the real number of threads: told 1, it would arrange its queues for a
// single thread and leave the others mostly idle.
Server::Server(Handler handler, Settings settings)
    : state_(std::make_shared<State>(std::move(handler), settings)), ioc_(poolSize(settings)) {}

Server::~Server() {
  ioc_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // A connection whose coroutine never started is only in the books; its timer must go while
  // the io_context still exists. The others go with their coroutines as the io_context ends.
  std::lock_guard lock(state_->mu);
  state_->conns.clear();
}

std::unique_ptr<Server> New(Handler handler, Settings settings) {
  return std::make_unique<Server>(std::move(handler), settings);
}

void Server::SetHeadCheck(HeadCheck check, std::string trustedMark) {
  std::lock_guard lock(state_->mu);
  state_->headCheck = std::move(check);
  state_->trustedMark = std::move(trustedMark);
}

void Server::SetHandler(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::lock_guard lock(state_->mu);
  state_->handler = std::move(h);
  state_->handlerVersion.fetch_add(1, std::memory_order_release);
}

base::Result<std::string> Server::Listen(const std::string& addr) {
  std::string host, port;
  std::string what = "listen tcp " + addr;
  if (!splitHostPort(addr, &host, &port)) return base::Error(what + ": missing port in address");
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 ||
      std::stoi(port) > 65535) {
    return base::Error(what + ": invalid port " + base::quote(port));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return base::Error(what + ": lookup " + host + ": " + gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);

  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error::fromErrno(what + ": socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::fromErrno(what + ": bind", err);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::fromErrno(what + ": listen", err);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);

  // On a strand of its own: the accept loop and Shutdown's close never run at the same time.
  auto acceptor = std::make_unique<tcp::acceptor>(asio::make_strand(ioc_));
  beast::error_code ec;
  acceptor->assign(bound.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::Error(what + ": " + ec.message());
  }
  acceptor_ = std::move(acceptor);
  return formatAddr(bound);
}

void Server::startThreads() {
  std::call_once(started_, [this] {
    int n = poolSize(state_->settings);
    for (int i = 0; i < n; i++) {
      threads_.emplace_back([this] {
#ifdef __linux__
        pthread_setname_np(pthread_self(), "http");  // as the threads profile and top show it
#endif
        auto work = asio::make_work_guard(ioc_);
        ioc_.run();
      });
    }
  });
}

asio::awaitable<void> Server::acceptLoop() {
  std::shared_ptr<State> state = state_;
  auto backoff = 5ms;
  bool refusing = false;  // logged once per run of refusals
  auto finish = [&](base::Status st) {
    std::lock_guard lock(state->mu);
    state->acceptDone = true;
    state->acceptStatus = std::move(st);
    state->cv.notify_all();
  };
  for (;;) {
    auto [ec] = co_await acceptor_->async_wait(tcp::acceptor::wait_read, useTuple);
    if (state->closing.load()) break;
    if (ec) {
      finish(base::Error("accept: " + ec.message()));
      co_return;
    }
    sockaddr_storage ss{};
    int fd = acceptCloexec(acceptor_->native_handle(), &ss);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory: wait for connections to end instead of spinning.
        base::logf("server: accept: %s; retrying in %s", base::Error::fromErrno(err).text().c_str(),
                   base::formatDuration(backoff).c_str());
        asio::steady_timer t(co_await asio::this_coro::executor, backoff);
        co_await t.async_wait(useTuple);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
        continue;
      }
      finish(base::Error::fromErrno("accept", err));
      co_return;
    }
    backoff = 5ms;
    bool full;
    {
      std::lock_guard lock(state->mu);
      full = state->conns.size() >= state->settings.maxConnections;
    }
    if (full) {
      if (!refusing) {
        base::logf("server: %zu connections open; refusing more until some close", state->settings.maxConnections);
      }
      refusing = true;
      refuseConnection(fd);
      continue;
    }
    refusing = false;
    setNoDelay(fd);
    auto strand = asio::make_strand(ioc_);
    beast::error_code aec;
    tcp::socket socket(strand);
    socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, aec);
    if (aec) {
      ::close(fd);
      continue;
    }
    tcp::endpoint remote = socket.remote_endpoint(aec);
    auto conn = std::make_shared<Conn>(strand);
    uint64_t id;
    {
      std::lock_guard lock(state->mu);
      if (state->closing.load()) break;  // the socket closes as it goes out of scope
      id = state->nextId++;
      state->conns.emplace(id, conn);
    }
    asio::co_spawn(strand, serveConn(state, conn, id, std::move(socket), remote), asio::detached);
  }
  finish(base::Error::of(ErrServerClosed));
}

base::Status Server::Serve() {
  if (!acceptor_) return base::Error("server: Serve called before Listen");
  if (state_->closing.load()) return base::Error::of(ErrServerClosed);
  startThreads();
  asio::co_spawn(acceptor_->get_executor(), acceptLoop(), asio::detached);
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->acceptDone; });
  return state_->acceptStatus;
}

base::Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->closing.store(true);
    for (auto& [id, c] : state_->conns) conns.push_back(c);
  }
  if (acceptor_) {
    asio::post(acceptor_->get_executor(), [this] {
      beast::error_code ec;
      acceptor_->close(ec);
    });
  }
  // A connection in the middle of a request finishes it and then closes by itself, since it sees
  // `closing`; one waiting for a request is closed here.
  for (auto& c : conns) {
    asio::post(c->strand, [c] {
      if (c->stream && c->idle) c->stream->close();
    });
  }
  std::unique_lock lock(state_->mu);
  if (!state_->cv.wait_until(lock, deadline, [&] { return state_->conns.empty(); })) {
    return base::Error("server: shutdown deadline passed with requests in progress");
  }
  return {};
}

}  // namespace tolvane::server
