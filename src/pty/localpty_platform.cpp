/*
 * Opens pseudo-terminal pairs and pipes, waits on descriptors, and closes inherited ones, with
 * separate Linux and macOS branches where the system calls differ. The opening functions hand both
 * descriptors to the caller on success and close whatever they had opened on failure. The waiting
 * function reports which event ended the wait and leaves the actual read or write to the caller.
 * The closing function takes a limit computed beforehand, so that nothing but system calls remains
 * to be done in a forked child. No state is kept between calls.
 */
#if defined(__APPLE__)
// Must come before the first system header, which reads it when declaring select().
#define _DARWIN_UNLIMITED_SELECT 1
#endif
#include "pty/localpty_platform.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#if defined(__linux__)
#include <poll.h>
#include <sys/syscall.h>
#endif

namespace tolvane::pty::platform {
namespace {

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Reads the current flags first and ORs the new one in, because the set commands replace the whole
// flag word. The same helper serves descriptor flags (F_GETFD/F_SETFD) and file status flags
// (F_GETFL/F_SETFL).
bool setFlag(int fd, int getCmd, int setCmd, int flag) {
  int flags = ::fcntl(fd, getCmd);
  return flags >= 0 && ::fcntl(fd, setCmd, flags | flag) == 0;
}

}  // namespace

base::Result<PtyPair> openPtyPair() {
#if defined(__APPLE__)
  // macOS takes no O_CLOEXEC here; nothing of ours forks between these two calls without
  // closing every descriptor in the child anyway.
  int controller = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (controller < 0) return base::Error::fromErrno("open pty", errno);
  if (!setFlag(controller, F_GETFD, F_SETFD, FD_CLOEXEC)) {
    int err = errno;
    closeQuietly(controller);
    return base::Error::fromErrno("open pty", err);
  }
#else
  int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (controller < 0) return base::Error::fromErrno("open pty", errno);
#endif
  // Saves errno before closing, since close() may overwrite it and the caller would then see the
  // wrong cause.
  auto fail = [&](const char* what) -> base::Error {
    int err = errno;
    closeQuietly(controller);
    return base::Error::fromErrno(what, err);
  };
  // grantpt and unlockpt have to succeed before the terminal side can be opened by name.
  if (::grantpt(controller) != 0) return fail("grantpt");
  if (::unlockpt(controller) != 0) return fail("unlockpt");
  if (!setFlag(controller, F_GETFL, F_SETFL, O_NONBLOCK)) return fail("open pty");

#if defined(__APPLE__)
  char name[128];
  if (::ioctl(controller, TIOCPTYGNAME, name) != 0) return fail("ptsname");
  int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
#else
  char name[128];
  if (::ptsname_r(controller, name, sizeof name) != 0) return fail("ptsname");
  int terminal = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
#endif
  if (terminal < 0) return fail((std::string("open ") + name).c_str());
  return PtyPair{controller, terminal};
}

base::Result<std::array<int, 2>> makePipe(bool nonblockingRead) {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) return base::Error::fromErrno("pipe", errno);
  if (!setFlag(fds[0], F_GETFD, F_SETFD, FD_CLOEXEC) || !setFlag(fds[1], F_GETFD, F_SETFD, FD_CLOEXEC)) {
    int err = errno;
    closeQuietly(fds[0]);
    closeQuietly(fds[1]);
    return base::Error::fromErrno("pipe", err);
  }
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error::fromErrno("pipe", errno);
#endif
  if (nonblockingRead && !setFlag(fds[0], F_GETFL, F_SETFL, O_NONBLOCK)) {
    int err = errno;
    closeQuietly(fds[0]);
    closeQuietly(fds[1]);
    return base::Error::fromErrno("pipe", err);
  }
  return std::array<int, 2>{fds[0], fds[1]};
}

#if defined(__APPLE__)
// poll() does not work on terminal devices on macOS; select() does. The sets are allocated to
// fit the highest descriptor, which the unlimited select entry point accepts.
Ready waitReady(int fd, bool forWrite, int wakeFd, int timeoutMs) {
  constexpr size_t bits = 8 * sizeof(fd_mask);
  // One bit per descriptor, rounded up to whole words: with 32-bit masks, descriptor 70 needs 70 /
  // 32 + 1 = 3 words and is bit 6 of word 2.
  const size_t words = static_cast<size_t>(std::max(fd, wakeFd)) / bits + 1;
  auto add = [&](std::vector<fd_mask>& set, int d) { set[static_cast<size_t>(d) / bits] |= fd_mask(1) << (d % bits); };
  auto has = [&](const std::vector<fd_mask>& set, int d) { return (set[static_cast<size_t>(d) / bits] >> (d % bits)) & 1; };
  for (;;) {
    // select() overwrites its sets with the result, so they are rebuilt on each pass.
    std::vector<fd_mask> readSet(words, 0), writeSet(words, 0), errSet(words, 0);
    add(forWrite ? writeSet : readSet, fd);
    add(errSet, fd);
    if (wakeFd >= 0) add(readSet, wakeFd);
    struct timeval tv, *tvp = nullptr;
    if (timeoutMs >= 0) {
      tv.tv_sec = timeoutMs / 1000;
      tv.tv_usec = (timeoutMs % 1000) * 1000;
      tvp = &tv;
    }
    int n = ::select(std::max(fd, wakeFd) + 1, reinterpret_cast<fd_set*>(readSet.data()),
                     reinterpret_cast<fd_set*>(writeSet.data()), reinterpret_cast<fd_set*>(errSet.data()), tvp);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Failed;
    }
    if (n == 0) return Ready::Timeout;
    // The wake descriptor wins when both are ready, so a steady flow of data on fd cannot hide a
    // wake-up.
    if (wakeFd >= 0 && has(readSet, wakeFd)) return Ready::Woken;
    return Ready::Fd;
  }
}
#else
Ready waitReady(int fd, bool forWrite, int wakeFd, int timeoutMs) {
  struct pollfd fds[2] = {{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0}, {wakeFd, POLLIN, 0}};
  // Without a wake descriptor the second entry is left out of the poll.
  nfds_t count = wakeFd >= 0 ? 2 : 1;
  for (;;) {
    int n = ::poll(fds, count, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::Failed;
    }
    if (n == 0) return Ready::Timeout;
    // Any event counts as a wake-up, including the hang-up reported once the pipe's write end is
    // closed.
    if (count == 2 && fds[1].revents != 0) return Ready::Woken;
    return Ready::Fd;
  }
}
#endif

int descriptorLimit() {
  struct rlimit rl;
  long limit = 1024;
  // 1024 stands when the limit cannot be read or is infinite.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<long>(rl.rlim_cur);
  // A descriptor at or above the soft limit cannot exist unless the limit was lowered after it
  // was opened; the cap keeps the fallback loop short when the limit is huge.
  return static_cast<int>(std::min(limit, 1L << 20));
}

void closeDescriptorsFrom(int first, int keep, int limit) noexcept {
#if defined(__linux__) && defined(SYS_close_range)
  bool ranged = true;
  // Closes the two ranges around keep: with first 3 and keep 7, descriptors 3 to 6 go here and 8
  // upwards below. When keep is not above first, this range is empty and skipped.
  if (keep > first) ranged = ::syscall(SYS_close_range, first, keep - 1, 0) == 0;
  if (ranged) ranged = ::syscall(SYS_close_range, std::max(first, keep + 1), ~0U, 0) == 0;
  if (ranged) return;
#endif
  // Reached when a range call is unavailable or fails. Descriptors already closed by a successful
  // first range just yield EBADF here, which is ignored.
  for (int fd = first; fd < limit; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

}  // namespace tolvane::pty::platform
