/*
 * Wraps blocking read(2) and write(2) so that interrupted calls are repeated and other failures
 * come back as errors.
 */
#include "hostwire/fd_io.h"

#include <unistd.h>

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
    // write(2) may take fewer bytes than offered; the loop sends the rest, so an error can follow
    // partial output.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Status::Ok();
}

}  // namespace tolvane::hostwire
