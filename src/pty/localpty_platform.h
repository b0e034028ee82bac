#pragma once
// The few descriptor operations whose best form differs between Linux and macOS.
#include <array>

#include "base/error.h"

namespace tolvane::pty::platform {

struct PtyPair {
  int controller = -1;  // close-on-exec, non-blocking
  int terminal = -1;    // close-on-exec, not our controlling terminal
};

// A fresh controller/terminal pair.
base::Result<PtyPair> openPtyPair();

// A pipe with both ends close-on-exec; the read end non-blocking when asked.
base::Result<std::array<int, 2>> makePipe(bool nonblockingRead);

enum class Ready { Fd, Woken, Timeout, Failed };

// Waits until `fd` is readable (or writable when `forWrite`), or until `wakeFd` (ignored when
// -1) is readable, or for `timeoutMs` milliseconds (-1: no limit). Retries on EINTR. A hang-up
// or error on `fd` counts as ready: the next read or write reports it. On Failed, errno is set.
Ready waitReady(int fd, bool forWrite, int wakeFd, int timeoutMs);

// Highest descriptor number worth closing one by one when the kernel cannot close a range.
int descriptorLimit();

// Closes every descriptor from `first` up, except `keep`. Async-signal-safe: meant for a forked
// child just before exec. `limit` comes from descriptorLimit(), computed before forking.
void closeDescriptorsFrom(int first, int keep, int limit) noexcept;

}  // namespace tolvane::pty::platform
