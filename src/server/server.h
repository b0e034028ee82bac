#pragma once
// The service's HTTP/1.1 server: one listener, a small pool of threads running one io_context,
// and one coroutine per connection on its own strand. Every request runs the installed Handler.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.h"
#include "server/http.h"

namespace tolvane::server {

struct Settings {
  // The whole request, headers and body, must arrive within this time from its first byte (from
  // the accept for a connection's first request): a client that trickles is cut off.
  std::chrono::steady_clock::duration readTimeout = std::chrono::seconds(30);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::steady_clock::duration idleTimeout = std::chrono::seconds(120);
  // Threads running the io_context; 0 picks the number of cores, kept between 2 and 4.
  int threads = 0;
  // The header size allowed to a request whose head does not carry the trusted mark (see
  // SetHeadCheck); one that does may send up to maxHeaderBytes, for browsers with many cookies.
  size_t smallHeaderBytes = 32 * 1024;
  // Connections served at once, not counting those a handler has taken over (WebSockets, which
  // only an admitted request can open). Further ones are answered 503 and closed at once.
  size_t maxConnections = 256;
};

// Browsers with many cookies send large headers; this is the same generous cap other servers use.
inline constexpr size_t maxHeaderBytes = 1 << 20;

// What Serve returns once Shutdown has begun.
inline const base::Sentinel ErrServerClosed{"server closed"};

class Server {
 public:
  explicit Server(Handler handler, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the TCP listener on "host:port" (port 0 asks the OS for a free port) and returns the
  // bound address, "127.0.0.1:43123" or "[::1]:43123".
  base::Result<std::string> Listen(const std::string& addr);
  void SetHandler(Handler handler);
  // Installs the check every request's head passes before its body is read, and the mark (the
  // access token) whose presence in a head allows it the large header limit. Call before Serve.
  void SetHeadCheck(HeadCheck check, std::string trustedMark);
  // Accepts and serves connections until Shutdown; blocks the calling thread. Returns an error
  // that is ErrServerClosed after Shutdown, or the accept failure that stopped it.
  base::Status Serve();
  // Stops accepting, closes idle connections and waits until the requests in progress are
  // answered or the deadline passes. Connections taken over by a handler are not waited for.
  base::Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The executor the connections run on, for work that belongs beside them.
  asio::any_io_executor executor() { return ioc_.get_executor(); }

  struct State;  // shared with the connection coroutines, which may outlive a Serve call

 private:
  asio::awaitable<void> acceptLoop();
  void startThreads();

  std::shared_ptr<State> state_;
  asio::io_context ioc_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::thread> threads_;
  std::once_flag started_;
};

std::unique_ptr<Server> New(Handler handler, Settings settings = {});

}  // namespace tolvane::server
