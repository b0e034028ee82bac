/*
 * Connects to a host over a unix socket, trades one hello line each way, then lets many threads
 * share the connection by numbering their requests. A caller registers a waiter under its
 * request's number and writes the line; a single reader thread takes each answer, finds the waiter
 * by number and delivers to it. When reading ends, whatever is still waiting is answered with the
 * reason, and then the end callback is told. mu_ covers the waiters and the end state, while
 * writeMu_ keeps request lines from mixing on the socket.
 */
#include "holdfast/client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "hostwire/fd_io.h"
#include "hostwire/peer.h"
#include "hostwire/wire.h"

namespace tolvane::holdfast {

using Clock = std::chrono::steady_clock;

base::Result<int> dialUnix(const std::string& path, std::chrono::milliseconds limit) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero, which the zeroed addr supplies: with a
  // 108-byte sun_path, 107 characters still fit.
  if (path.size() >= sizeof addr.sun_path) return base::Error::fromErrno("dial " + path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Another user's socket is never dialed, and the peer is checked again once connected, since
  // the file can change between the look and the connect.
  if (auto st = hostwire::CheckSocketOwner(path); !st) return st.error();
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Non-blocking for the connect only, so that poll below can bound the wait. Each retry starts
    // with a fresh socket.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Error::fromErrno("socket", errno);
    int rc = ::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      struct pollfd p {
        fd, POLLOUT, 0
      };
      // A deadline already past is raised to 0, because poll takes a negative timeout as no limit.
      int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
      if (n <= 0) {
        err = ETIMEDOUT;
      } else {
        // Being writable only means the connect has finished; SO_ERROR tells whether it succeeded.
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      }
    }
    if (err == 0) {
      if (auto st = hostwire::CheckPeer(fd); !st) {
        ::close(fd);
        return base::Error::wrap("dial unix " + path, st.error());
      }
      // Blocking again: the reader is meant to sleep in its reads, and the receive timeout set by
      // setReadDeadline has no effect on a non-blocking socket.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return fd;
    }
    ::close(fd);
    // A full listen queue answers EAGAIN at once on a unix socket: try again until the limit.
    if ((err == EAGAIN || err == EINTR) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    return base::Error::fromErrno("dial unix " + path, err);
  }
}

// Limits each single read, not a whole line. 1500 ms becomes 1 s and 500000 us; 0 removes the
// limit.
void setReadDeadline(int fd, std::chrono::milliseconds limit) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Recognises the mismatch by the wording Dial gives it, so the two must change together.
bool isProtocolMismatch(const base::Error& err) { return err.text().find("speaks protocol") != std::string::npos; }

// A callback runs right here on the reader thread, so it must not wait in call(): the answer it
// waits for could only come from this same thread. Without a callback the first response is kept
// and wakes call().
void Client::waiter::deliver(hostwire::Response r) {
  if (answered) {
    answered(std::move(r));
    return;
  }
  std::lock_guard lk(mu);
  if (response) return;
  response = std::move(r);
  cv.notify_all();
}

base::Result<std::shared_ptr<Client>> Client::Dial(const std::string& path, const std::string& version) {
  auto dialed = dialUnix(path, connectLimit);
  if (!dialed) return dialed.error();
  const int fd = *dialed;
  hostwire::Decoder dec;
  setReadDeadline(fd, helloLimit);
  auto line = hostwire::ReadLine(hostwire::FdReader{fd}, dec);
  base::Result<hostwire::Hello> hello =
      line.ok() ? hostwire::parseHello(*line) : base::Result<hostwire::Hello>(line.error());
  if (!hello) {
    ::close(fd);
    return base::Error::wrap("reading the host's hello", hello.error());
  }
  // An idle connection is normal from here on; a limit left in place would end readLoop during the
  // first quiet spell.
  setReadDeadline(fd, std::chrono::milliseconds(0));
  if (hello->Major != hostwire::protocolMajor) {
    ::close(fd);
    return base::Error(base::sprintf("host speaks protocol %lld and this service speaks %lld; leaving it alone",
                                     static_cast<long long>(hello->Major), static_cast<long long>(hostwire::protocolMajor)));
  }
  hostwire::Hello mine;
  mine.Major = hostwire::protocolMajor;
  mine.Service = version;
  if (auto st = hostwire::writeAllFd(fd, hostwire::encodeLine(mine)); !st) {
    ::close(fd);
    return st.error();
  }
  // The decoder moves along with the descriptor, since it may already hold bytes received behind
  // the hello line.
  std::shared_ptr<Client> c(new Client(path, fd, std::move(*hello), std::move(dec)));
  // The thread holds a plain pointer: a shared one would keep the client alive through its own
  // reader, and the destructor would never run.
  c->reader_ = std::thread([raw = c.get()] { raw->readLoop(); });
  return c;
}

Client::Client(std::string path, int fd, hostwire::Hello hello, hostwire::Decoder dec)
    : path_(std::move(path)), hello_(std::move(hello)), fd_(fd), dec_(std::move(dec)) {}

Client::~Client() {
  {
    // An end the client brings about itself is no news for anyone.
    std::lock_guard lk(mu_);
    closed_ = true;
    onEnd_ = nullptr;
  }
  // Wakes the reader (its read ends) before the descriptor can be reused.
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) {
    // The last owner may let go from the reader's own end-of-connection callback.
    if (reader_.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. It can outlive the client here because neither fail nor
      // readLoop touches a member after the end callback returns.
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  ::close(fd_);
}

void Client::readLoop() {
  for (;;) {
    auto line = hostwire::ReadLine(hostwire::FdReader{fd_}, dec_);
    if (!line) {
      fail(line.error());
      return;
    }
    auto resp = hostwire::parseResponse(*line);
    if (!resp) {
      fail(resp.error());
      return;
    }
    std::shared_ptr<waiter> w;
    {
      std::lock_guard lk(mu_);
      auto it = waiting_.find(resp->ID);
      if (it != waiting_.end()) {
        w = std::move(it->second);
        waiting_.erase(it);
      }
    }
    // Delivered with mu_ released, so a callback can send another request, which takes mu_ in
    // post.
    if (w) w->deliver(std::move(*resp));  // an unknown number is dropped
  }
}

void Client::fail(base::Error err) {
  std::map<std::uint64_t, std::shared_ptr<waiter>> waiting;
  std::string text;
  std::function<void(const base::Error&)> onEnd;
  {
    std::lock_guard lk(mu_);
    if (closed_) err = base::Error(std::string(closedText));
    // Set under the same lock that empties waiting_: a request is either in the map and answered
    // below, or finds err_ in post and is refused. None is left waiting forever.
    err_ = err;
    text = err.text();
    waiting.swap(waiting_);
    if (!closed_) onEnd.swap(onEnd_);
  }
  for (auto& [id, w] : waiting) {
    hostwire::Response r;
    r.ID = id;
    r.Error = text;
    w->deliver(std::move(r));
  }
  if (onEnd) onEnd(err);
}

bool Client::Ended() {
  std::lock_guard lk(mu_);
  return err_.has_value() || closed_;
}

// Checks for an end and stores the callback under one lock, so an end cannot slip in between. If
// the connection has already ended, the callback runs at once on the caller's thread.
void Client::OnEnd(std::function<void(const base::Error&)> onEnd) {
  std::optional<base::Error> already;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!err_) {
      onEnd_ = std::move(onEnd);
      return;
    }
    already = err_;
  }
  onEnd(*already);
}

base::Status Client::post(hostwire::Request& req, const std::shared_ptr<waiter>& w) {
  {
    std::lock_guard lk(mu_);
    if (err_) return *err_;
    req.ID = ++next_;
    // Registered before the line is written, because the answer may arrive before the write
    // returns.
    waiting_.emplace(req.ID, w);
  }
  const std::string line = hostwire::encodeLine(req);
  base::Status written;
  {
    std::lock_guard lk(writeMu_);
    written = hostwire::writeAllFd(fd_, line);
  }
  if (!written) {
    std::lock_guard lk(mu_);
    waiting_.erase(req.ID);
    return written.error();
  }
  return {};
}

// Returns once the line is written. The host's refusal, or the loss of the connection, reaches the
// callback in the response's Error.
base::Status Client::send(hostwire::Request req, std::function<void(hostwire::Response)> answered) {
  auto w = std::make_shared<waiter>();
  w->answered = std::move(answered);
  return post(req, w);
}

base::Result<hostwire::Response> Client::call(hostwire::Request req) {
  auto w = std::make_shared<waiter>();
  if (auto st = post(req, w); !st) return st.error();
  std::unique_lock lk(w->mu);
  // No time limit: the wait ends with the host's answer or with fail.
  w->cv.wait(lk, [&] { return w->response.has_value(); });
  hostwire::Response r = std::move(*w->response);
  if (!r.Error.empty()) return base::Error(r.Error);
  return r;
}

base::Status Client::Close() {
  {
    std::lock_guard lk(mu_);
    // Set before the shutdown wakes the reader, so fail reports closedText and skips the end
    // callback. The descriptor stays open until the destructor.
    closed_ = true;
  }
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) return base::Error::fromErrno("close", errno);
  return {};
}

namespace {
base::Status statusOf(const base::Result<hostwire::Response>& r) {
  if (!r) return r.error();
  return {};
}
hostwire::Request req(std::string_view verb, const std::string& id) {
  hostwire::Request r;
  r.Verb = std::string(verb);
  r.Session = id;
  return r;
}
}  // namespace

// Like the other verbs below, waits for the host's answer, so success means the host replied
// without an error.
base::Status Client::Open(const std::string& id, const std::string& command, const std::string& workDir, std::uint16_t cols,
                          std::uint16_t rows, const std::vector<std::string>& env) {
  hostwire::Request r = req(hostwire::verbOpen, id);
  r.Command = command;
  r.WorkDir = workDir;
  r.Env = env;
  r.Cols = cols;
  r.Rows = rows;
  return statusOf(call(std::move(r)));
}

base::Result<std::vector<hostwire::SessionInfo>> Client::List() {
  auto r = call(req(hostwire::verbList, {}));
  if (!r) return r.error();
  return std::move(r->Sessions);
}

base::Status Client::Write(const std::string& id, std::string_view data) {
  hostwire::Request r = req(hostwire::verbWrite, id);
  r.Data = std::string(data);
  return statusOf(call(std::move(r)));
}

base::Status Client::Resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  hostwire::Request r = req(hostwire::verbResize, id);
  r.Cols = cols;
  r.Rows = rows;
  return statusOf(call(std::move(r)));
}

base::Status Client::Interrupt(const std::string& id) { return statusOf(call(req(hostwire::verbInterrupt, id))); }

base::Status Client::Kill(const std::string& id) { return statusOf(call(req(hostwire::verbKill, id))); }

}  // namespace tolvane::holdfast
