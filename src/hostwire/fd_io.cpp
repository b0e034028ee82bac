#include "hostwire/fd_io.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tolvane::hostwire {

base::Result<std::size_t> readFd(int fd, std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Error::fromErrno(errno);
  }
}

base::Status writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::fromErrno(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Status::Ok();
}

base::Result<std::size_t> sendNow(int fd, std::span<const std::string_view> parts) {
  std::array<iovec, 4> iov{};
  if (parts.size() > iov.size()) return base::Error::fromErrno(EINVAL);
  for (std::size_t i = 0; i < parts.size(); i++) {
    iov[i].iov_base = const_cast<char*>(parts[i].data());
    iov[i].iov_len = parts[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = parts.size();
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::size_t{0};
    return base::Error::fromErrno(errno);
  }
}

}  // namespace tolvane::hostwire
