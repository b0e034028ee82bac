/*
 * Moves bytes over raw descriptors with direct system calls, repeated when a signal interrupts
 * them. Writing loops over short writes, and reading loops to end of file, an empty non-blocking
 * descriptor or an error. sendNow stops after one gathered send, which may take part of the bytes,
 * so the caller must compare the count and resend the rest.
 */
#include "base/fdio.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tolvane::base {

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

ReadEnd readAvailable(int fd, std::string& out) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    // Tested before errno is looked at, since end of file does not set it.
    if (n == 0) return ReadEnd::eof;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? ReadEnd::wouldBlock : ReadEnd::error;
  }
}

Result<std::size_t> sendNow(int fd, std::span<const std::string_view> parts) {
  std::array<iovec, 16> iov{};
  if (parts.size() > iov.size()) return Error::fromErrno(EINVAL);
  for (std::size_t i = 0; i < parts.size(); i++) {
    // iov_base has no const form; sendmsg just reads from these buffers.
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
    return Error::fromErrno(errno);
  }
}

}  // namespace tolvane::base
