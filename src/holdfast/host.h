#pragma once
// The PTY host: a server on a unix socket that holds terminals for the service so they outlive
// it. It serves control and stream connections, keeps every session (running or finished) until
// the service kills it, and exits by itself once nobody has needed it for a while.
#include <atomic>
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "holdfast/session.h"
#include "hostwire/asio_io.h"
#include "hostwire/messages.h"
#include "sync/oneshot.h"

namespace tolvane::holdfast {

namespace asio = boost::asio;
using Listener = asio::local::stream_protocol::acceptor;

inline const base::Sentinel errNoSession{"no such session"};
inline const base::Sentinel errHaveExists{"session already exists"};
inline const base::Sentinel ErrHostRunning{"a pty host is already listening"};

// The error for a socket on which another host already serves.
base::Error hostRunning(const std::string& path);

struct Options {
  std::string Version;
  std::int64_t RingCap = 0;                      // per-session ring bytes; 0 or less: the default
  base::Duration Idle{};                         // with no sessions and no connections; 0 or less: never
  base::Duration IdleFinished{};                 // holding only finished sessions; 0 or less: never
  std::function<void(std::string_view)> Logger;  // none: discard
};

// Makes this process the leader of a new session, detached from whoever started it. Already
// leading a process group (EPERM) counts as success.
base::Status Detach();

// Whether a live host greets on `path` (2 s to connect, 2 s to read its hello).
bool alive(const std::string& path);

// Checks the path, replaces a dead host's socket file (a live one gives ErrHostRunning), listens
// with close-on-exec on a socket file made owner read and write only (0600). Changes the
// process's umask for a moment, so it is called before other threads make files or processes.
base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, const asio::any_io_executor& ex);

// Which file a path names: a host remembers its own socket file, so that on the way out it
// removes only that one and never the socket of a newer host that has replaced it meanwhile. The
// inode number of a removed file can be given to the very next one, so its change time (which
// nothing alters after the bind) tells the two apart as well.
struct SocketFile {
  dev_t dev = 0;
  ino_t ino = 0;
  long long ctimeSec = 0;
  long long ctimeNsec = 0;
};
base::Result<SocketFile> socketFile(const std::string& path);
// Removes `path` if it is still the file `ours`; true when it did.
bool RemoveSocketIfOurs(const std::string& path, const SocketFile& ours);

// True when the error only means the connection was closed: end of input or a use of a closed
// descriptor.
bool isClosed(const base::Error& err);

class Host {
 public:
  explicit Host(Options opts);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Accepts connections until the listener is closed; success when that was a shutdown.
  asio::awaitable<base::Status> Serve(Listener& listener);
  // Marks the host as shutting down, once; leaves the listener and the sessions alone.
  void Shutdown();
  // Closes the listener Serve runs on (from any thread), which ends the accept loop.
  void closeListener();
  bool shuttingDown() const { return done_.fired(); }

  void touch();
  std::int64_t lastBusy() const { return lastBusy_.load(); }
  std::int64_t conns() const { return conns_.load(); }
  struct Counts {
    int running = 0;
    int finished = 0;
  };
  Counts counts();

  // Performs one control request.
  hostwire::Response dispatch(const hostwire::Request& req);

 private:
  asio::awaitable<void> watchIdle();
  asio::awaitable<void> connection(hostwire::Socket socket);
  asio::awaitable<base::Status> handle(hostwire::Socket& socket);
  struct replyQueue;
  asio::awaitable<base::Status> serveControl(hostwire::Socket& socket, hostwire::Decoder& dec);
  asio::awaitable<base::Status> readRequests(hostwire::Socket& socket, hostwire::Decoder& dec,
                                             std::shared_ptr<replyQueue> replies);
  asio::awaitable<base::Status> writeReplies(hostwire::Socket& socket, std::shared_ptr<replyQueue> replies);
  asio::awaitable<base::Status> serveStream(hostwire::Socket& socket, const std::string& id, std::uint64_t from);
  base::Status open(const hostwire::Request& req);
  base::Result<std::shared_ptr<session>> get(const std::string& id);
  void log(std::string_view line) { log_(line); }

  const Options opts_;
  std::function<void(std::string_view)> log_;

  std::mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<session>> sessions_;

  std::atomic<std::int64_t> conns_{0};
  std::atomic<std::int64_t> lastBusy_{0};
  sync::OneShot done_;

  std::mutex listenerMu_;  // guards listener_ and serveEx_
  Listener* listener_ = nullptr;
  asio::any_io_executor serveEx_;

  // Starts, kills and lists wait for processes and locks; they run here, never on an I/O thread.
  asio::thread_pool blocking_{8};
};

}  // namespace tolvane::holdfast
