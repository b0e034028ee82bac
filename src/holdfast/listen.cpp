/*
 * Claims the host's unix socket path and gives it up again. Listen validates the path and, when a
 * file already lies there, asks alive whether a host answers; a live one keeps its path, anything
 * else is unlinked before the new socket is bound. alive counts a host only once the connect, the
 * peer check and a parsed hello have all succeeded. socketFile gives the identity that
 * RemoveSocketIfOurs compares, so that a departing host leaves a successor's socket in place.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "holdfast/host.h"
#include "hostwire/decoder.h"
#include "hostwire/peer.h"
#include "hostwire/wire.h"

namespace tolvane::holdfast {

namespace {

// Applied once to the connect and once more to the hello, so alive can take about 4 seconds in
// all.
constexpr int probeMillis = 2000;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on fd until the deadline; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so signals cannot stretch the wait. The cast truncates: with 0.9 ms
    // left it gives 0, a timeout. The check below also keeps a negative value from poll, which
    // would wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {};
    p.fd = fd;
    p.events = events;
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // A hangup or socket error also counts as ready; the caller learns of it from SO_ERROR or the
    // read.
    return r > 0;
  }
}

}  // namespace

base::Status Detach() {
  if (::setsid() < 0) {
    // setsid gives EPERM when the process already leads a process group; that is reported as
    // success, with its session unchanged.
    if (errno == EPERM) return base::Status::Ok();
    return base::Error::fromErrno(errno);
  }
  return base::Status::Ok();
}

bool alive(const std::string& path) {
  struct sockaddr_un addr {};
  // The strict bound leaves room for the terminating zero that the cleared addr supplies: with a
  // 108-byte sun_path the longest path is 107 bytes.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return false;

  auto connectBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(probeMillis);
  if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    if (!waitFor(fd.get(), POLLOUT, connectBy)) return false;
    // Writability tells only that a pending connect has ended; SO_ERROR tells how.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) return false;
  }
  // Only a host of this user counts; anything else answering there is not one.
  if (!hostwire::CheckPeer(fd.get()).ok()) return false;

  // One deadline covers the whole hello, so a peer that sends it byte by byte gains no time.
  auto readBy = std::chrono::steady_clock::now() + std::chrono::milliseconds(probeMillis);
  hostwire::Decoder dec(64 * 1024);
  for (;;) {
    auto line = dec.nextLine();
    if (!line.ok()) return false;
    if (line->has_value()) {
      auto hello = hostwire::parseHello(**line);
      return hello.ok() && hello->Major > 0;
    }
    if (!waitFor(fd.get(), POLLIN, readBy)) return false;
    std::span<char> room = dec.prepare(4096);
    ssize_t n = ::read(fd.get(), room.data(), room.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed before completing a line.
    if (n <= 0) return false;
    dec.commit(static_cast<std::size_t>(n));
  }
}

base::Result<std::unique_ptr<Listener>> Listen(const std::string& path, const asio::any_io_executor& ex) {
  base::Status st = hostwire::CheckSocketPath(path);
  if (!st.ok()) return st.error();

  struct stat info {};
  // lstat looks at the name itself, so even a dangling symlink is found and cleared.
  if (::lstat(path.c_str(), &info) == 0) {
    if (alive(path)) return hostRunning(path);
    if (::unlink(path.c_str()) < 0 && errno != ENOENT) {
      return base::Error::wrap("clearing a dead host's socket", base::Error::fromErrno(errno));
    }
  }

  auto listener = std::make_unique<Listener>(ex);
  boost::system::error_code ec;
  listener->open(asio::local::stream_protocol(), ec);
  if (ec) return hostwire::ioError(ec);
  // Shells the host starts must never inherit the listener.
  int flags = ::fcntl(listener->native_handle(), F_GETFD);
  if (flags >= 0) ::fcntl(listener->native_handle(), F_SETFD, flags | FD_CLOEXEC);
  // The socket file takes its mode from the umask when it is made: made under 0177 it is owner
  // read and write (0600) from its first instant, with no moment in which another user could
  // connect. The umask is the process's; Listen runs before the host starts any other thread.
  mode_t before = ::umask(0177);
  listener->bind(asio::local::stream_protocol::endpoint(path), ec);
  ::umask(before);
  if (ec) return hostwire::ioError(ec);
  listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return hostwire::ioError(ec);
  return listener;
}

// The change time is part of the identity because a new file can reuse a removed one's inode
// number. A later chmod or link alters it too, and the identity then no longer matches.
base::Result<SocketFile> socketFile(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return base::Error::fromErrno("stat " + path, errno);
#ifdef __APPLE__
  const struct timespec& changed = info.st_ctimespec;
#else
  const struct timespec& changed = info.st_ctim;
#endif
  return SocketFile{info.st_dev, info.st_ino, changed.tv_sec, changed.tv_nsec};
}

bool RemoveSocketIfOurs(const std::string& path, const SocketFile& ours) {
  auto now = socketFile(path);
  if (!now || now->dev != ours.dev || now->ino != ours.ino || now->ctimeSec != ours.ctimeSec ||
      now->ctimeNsec != ours.ctimeNsec) {
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

}  // namespace tolvane::holdfast
