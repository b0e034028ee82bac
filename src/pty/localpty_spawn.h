#pragma once
// Starting a child process without leaking anything into it: the one fork/exec of this package,
// used for terminal shells and for the login shell that reports the user's environment.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::pty {

struct SpawnSpec {
  std::string path;               // program; without a "/" it is looked up in this process's PATH
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the child's complete environment
  std::string dir;                // working directory; empty = inherit ours
  int stdinFd = -1;               // descriptors that become the child's 0, 1 and 2 (required)
  int stdoutFd = -1;
  int stderrFd = -1;
  bool newSession = false;           // make the child the leader of a new session and group
  bool controllingTerminal = false;  // make stdinFd, a terminal, the new session's controlling one
};

// Forks and execs. Returns the child's pid once exec has succeeded; any failure in the child
// before that (chdir, exec, ...) is returned as the real error, with the child already reaped.
// The child sees only descriptors 0-2, default signal dispositions and an empty signal mask.
// The caller must eventually wait for the returned pid (waitChild).
base::Result<pid_t> spawnChild(const SpawnSpec& spec);

// waitpid(pid, 0) retried on EINTR; returns the wait status, or -1 when the wait failed.
int waitChild(pid_t pid);

}  // namespace tolvane::pty
