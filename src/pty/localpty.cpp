#include "pty/localpty.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "pty/localpty_platform.h"
#include "pty/localpty_spawn.h"

namespace tolvane::pty {

std::string unixShell() {
  const char* shell = std::getenv("SHELL");
  if (shell == nullptr || *shell == '\0') return "/bin/bash";
  return shell;
}

std::string DefaultShell() { return unixShell(); }

std::vector<std::string> shellArgs(const std::string& command, const std::string& shell) {
  if (command.empty() || command == shell) return {"-l", "-i"};
  return {"-c", command};
}

base::Result<std::shared_ptr<Pty>> Open(const Config& cfg) { return openUnix(cfg); }

base::Result<std::shared_ptr<Pty>> openUnix(const Config& cfg) {
  const std::string shell = unixShell();
  std::vector<std::string> argv{shell};
  for (auto& a : shellArgs(cfg.Command, shell)) argv.push_back(std::move(a));

  auto pair = platform::openPtyPair();
  if (!pair) return pair.error();
  const int controller = pair->controller;
  const int terminal = pair->terminal;
  auto closeAll = [&](std::initializer_list<int> fds) {
    for (int fd : fds) ::close(fd);
  };

  if (cfg.Cols != 0 && cfg.Rows != 0) {
    struct winsize ws {};
    ws.ws_row = cfg.Rows;
    ws.ws_col = cfg.Cols;
    if (::ioctl(controller, TIOCSWINSZ, &ws) != 0) {
      int err = errno;
      closeAll({controller, terminal});
      return base::Error::fromErrno("set window size", err);
    }
  }

  auto wake = platform::makePipe(true);
  if (!wake) {
    closeAll({controller, terminal});
    return wake.error();
  }

  SpawnSpec spec;
  spec.path = shell;
  spec.argv = std::move(argv);
  spec.env = cfg.Env;
  spec.dir = cfg.WorkDir;
  spec.stdinFd = spec.stdoutFd = spec.stderrFd = terminal;
  spec.newSession = true;
  spec.controllingTerminal = true;
  auto pid = spawnChild(spec);
  // The terminal side belongs to the child alone: while we hold it, the controller would never
  // see the hang-up that ends the output when the child exits.
  ::close(terminal);
  if (!pid) {
    closeAll({controller, (*wake)[0], (*wake)[1]});
    return pid.error();
  }
  return std::shared_ptr<Pty>(std::make_shared<unixPty>(controller, pid.value(), (*wake)[0], (*wake)[1]));
}

unixPty::unixPty(int ptmx, pid_t pid, int wakeRead, int wakeWrite)
    : ptmx_(ptmx), pid_(pid), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}

unixPty::~unixPty() { (void)Close(); }

bool unixPty::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++inFlight_;
  return true;
}

void unixPty::leave() {
  std::lock_guard lock(mu_);
  if (--inFlight_ == 0 && closed_) idle_.notify_all();
}

int unixPty::Pid() {
  std::lock_guard lock(mu_);
  return pid_;
}

// Leaves the in-flight set when the operation returns, however it returns.
struct unixPty::Leave {
  unixPty* p;
  ~Leave() { p->leave(); }
};

// Waits until ptmx_ is ready for reading or writing; ErrClosed once Close has begun.
base::Status unixPty::awaitReady(bool forWrite, const char* what) {
  switch (platform::waitReady(ptmx_, forWrite, wakeRead_, -1)) {
    case platform::Ready::Woken: return base::Error::of(ErrClosed);
    case platform::Ready::Failed: return base::Error::fromErrno(what, errno);
    default: return {};
  }
}

base::Result<std::size_t> unixPty::Read(std::span<char> buffer) {
  if (!enter()) return base::Error::of(ErrClosed);
  Leave left{this};
  // ptmx_ cannot change while we are in flight: Close waits for us before closing it.
  for (;;) {
    ssize_t n = ::read(ptmx_, buffer.data(), buffer.size());
    if (n > 0) return static_cast<std::size_t>(n) + readMore(buffer.subspan(static_cast<std::size_t>(n)));
    if (n == 0) return base::Error::of(ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::fromErrno("read", errno);
    if (auto st = awaitReady(false, "read"); !st) return st.error();
  }
}

// A pseudo-terminal hands out at most about 4 KiB per read: what else is already waiting is
// taken without waiting, so one wake-up of the reader (and one frame) carries all of it. An error
// here is left for the next Read to meet.
std::size_t unixPty::readMore(std::span<char> rest) {
  std::size_t got = 0;
  while (rest.size() - got >= minReadMore) {
    ssize_t n = ::read(ptmx_, rest.data() + got, rest.size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return got;
}

// Writes what the terminal takes without waiting, from data[done] on; an error only for a failed
// write, not for a full input queue.
base::Status unixPty::writeReady(std::string_view data, std::size_t& done) {
  while (done < data.size()) {
    ssize_t n = ::write(ptmx_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Error::fromErrno("write", errno);
    break;
  }
  return {};
}

base::Result<std::size_t> unixPty::Write(std::string_view data) {
  if (!enter()) return base::Error::of(ErrClosed);
  Leave left{this};
  std::size_t done = 0;
  for (;;) {
    if (auto st = writeReady(data, done); !st) return st.error();
    if (done == data.size()) return done;
    // The terminal's input queue is full (nobody reads it): wait for room or for Close.
    if (auto st = awaitReady(true, "write"); !st) return st.error();
  }
}

base::Result<std::size_t> unixPty::TryWrite(std::string_view data) {
  if (!enter()) return base::Error::of(ErrClosed);
  Leave left{this};
  std::size_t done = 0;
  if (auto st = writeReady(data, done); !st) return st.error();
  return done;
}

base::Status unixPty::Resize(std::uint16_t cols, std::uint16_t rows) {
  if (!enter()) return base::Error::of(ErrClosed);
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  int rc = ::ioctl(ptmx_, TIOCSWINSZ, &ws);
  int err = errno;
  leave();
  if (rc != 0) return base::Error::fromErrno("set window size", err);
  return {};
}

base::Status unixPty::Interrupt() {
  // Under the lock so Close cannot reap the child (freeing its pid for reuse) in between.
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return {};
  if (reaped_) return base::Error::fromErrno("interrupt", ESRCH);
  // A shell with job control runs the command in the foreground in a process group of its own,
  // which the shell's group does not include; Ctrl+C at a keyboard reaches that group, so it
  // gets the signal too. The descriptor stays open while we hold the lock (Close closes it under
  // the same lock).
  const pid_t foreground = closed_ ? -1 : ::tcgetpgrp(ptmx_);
  const bool foregroundSignalled = foreground > 0 && foreground != pid_ && ::kill(-foreground, SIGINT) == 0;
  if (::kill(-pid_, SIGINT) == 0) return {};
  if (::kill(pid_, SIGINT) == 0 || foregroundSignalled) return {};
  return base::Error::fromErrno("interrupt", errno);
}

base::Status unixPty::Close() {
  pid_t pid;
  int fd;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    pid = pid_;
    fd = ptmx_;
  }
  // Unblock a Read or Write parked on the descriptor.
  char one = 1;
  while (::write(wakeWrite_, &one, 1) < 0 && errno == EINTR) {
  }

  if (pid > 0) {
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
    // Wait for the exit without reaping: a zombie keeps its pid, so an Interrupt racing with us
    // can never signal a process that has since been given the same number.
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  int rc = 0, err = 0;
  {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return inFlight_ == 0; });
    if (fd >= 0) {
      rc = ::close(fd);
      err = errno;
    }
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }
  if (rc != 0 && err != EINTR) return base::Error::fromErrno("close", err);
  return {};
}

}  // namespace tolvane::pty
