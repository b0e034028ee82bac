#include "pty/localpty_spawn.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pty/localpty_platform.h"

namespace tolvane::pty {
namespace {

// What the child reports through the error pipe when it cannot get as far as exec.
enum Stage : int { stageSetsid = 1, stageControllingTerminal, stageDup, stageChdir, stageExec };
struct ChildReport {
  int stage;
  int err;
};

// Runs in the forked child: async-signal-safe calls only, no allocation, no locks.
[[noreturn]] void runChild(const SpawnSpec& spec, const char* path, char* const* argv, char* const* envp, const int stdio[3],
                           int reportFd, int fdLimit) {
  auto fail = [&](int stage) {
    ChildReport r{stage, errno};
    while (::write(reportFd, &r, sizeof r) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };

  // Handlers are reset by exec, but ignored signals would stay ignored in the shell (we ignore
  // SIGPIPE, which would break every pipeline in it).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (spec.newSession && ::setsid() < 0) fail(stageSetsid);
  if (spec.controllingTerminal && ::ioctl(stdio[0], TIOCSCTTY, 0) < 0) fail(stageControllingTerminal);
  for (int i = 0; i < 3; ++i) {
    // The sources are all above 2 (see spawnChild), so no dup2 overwrites a later source.
    if (::dup2(stdio[i], i) < 0) fail(stageDup);
  }
  if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) < 0) fail(stageChdir);
  platform::closeDescriptorsFrom(3, reportFd, fdLimit);
  ::execve(path, argv, envp);
  fail(stageExec);
  ::_exit(127);  // not reached
}

// exec.LookPath-like: a bare name is searched in our own PATH.
base::Result<std::string> resolveProgram(const std::string& name) {
  if (name.empty()) return base::Error::wrapping("exec: no program given", base::Error::fromErrno(ENOENT));
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return base::Error::wrapping("exec " + name + ": executable file not found in $PATH", base::Error::fromErrno(ENOENT));
}

base::Error reportedError(const SpawnSpec& spec, const std::string& path, ChildReport r) {
  switch (r.stage) {
    case stageSetsid: return base::Error::fromErrno("setsid", r.err);
    case stageControllingTerminal: return base::Error::fromErrno("set controlling terminal", r.err);
    case stageDup: return base::Error::fromErrno("dup2", r.err);
    case stageChdir: return base::Error::fromErrno("chdir " + spec.dir, r.err);
    default: return base::Error::fromErrno("exec " + path, r.err);
  }
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

base::Result<pid_t> spawnChild(const SpawnSpec& spec) {
  auto program = resolveProgram(spec.path);
  if (!program) return program.error();
  const std::string& path = program.value();

  // Everything the child needs is built here: after fork it may not allocate.
  std::vector<std::string> argvStrings = spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv;
  std::vector<char*> argv = cStrings(argvStrings);
  std::vector<char*> envp = cStrings(spec.env);
  const int fdLimit = platform::descriptorLimit();

  // The child's stdio sources must sit above 2 so that moving them into place cannot clobber
  // one another (and so that dup2 always clears close-on-exec on the result).
  int stdio[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
  int lifted[3] = {-1, -1, -1};
  auto dropLifted = [&] {
    for (int fd : lifted) {
      if (fd >= 0) ::close(fd);
    }
  };
  for (int i = 0; i < 3; ++i) {
    if (stdio[i] < 0) {
      dropLifted();
      return base::Error::fromErrno("spawn: standard descriptor missing", EBADF);
    }
    if (stdio[i] < 3) {
      lifted[i] = ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 3);
      if (lifted[i] < 0) {
        int err = errno;
        dropLifted();
        return base::Error::fromErrno("dup", err);
      }
      stdio[i] = lifted[i];
    }
  }

  auto report = platform::makePipe(false);
  if (!report) {
    dropLifted();
    return report.error();
  }
  auto [reportRead, reportWrite] = report.value();

  // No signal handler of ours may run in the child between fork and exec.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) runChild(spec, path.c_str(), argv.data(), envp.data(), stdio, reportWrite, fdLimit);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(reportWrite);
  dropLifted();
  if (pid < 0) {
    ::close(reportRead);
    return base::Error::fromErrno("fork", forkErr);
  }

  // The pipe closes unread when exec succeeds (close-on-exec); otherwise it carries the errno.
  ChildReport r{};
  size_t got = 0;
  while (got < sizeof r) {
    ssize_t n = ::read(reportRead, reinterpret_cast<char*>(&r) + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(reportRead);
  if (got == 0) return pid;
  waitChild(pid);
  if (got < sizeof r) return base::Error::fromErrno("exec " + path, EIO);
  return reportedError(spec, path, r);
}

int waitChild(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

}  // namespace tolvane::pty
