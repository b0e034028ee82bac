#pragma once
// Small helpers shared by the tests of the local terminal, process identity and environment.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::pty::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/ptytest-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  // Writes an executable file and returns its path.
  std::string script(const std::string& name, const std::string& text) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p) << text;
    ::chmod(p.c_str(), 0755);
    return p;
  }

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) one variable of this process for the scope. Only while no
// other thread runs.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Orphans of processes we start are handed to us instead of to process 1 (which does not reap
// them on these machines), so a test can reap what it killed.
inline bool becomeSubreaper() {
#if defined(__linux__)
  return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
#else
  return false;
#endif
}

// Waits (up to `limit`) for our child or adopted orphan `pid` to end and reaps it; returns its
// wait status, or nullopt at the deadline (after which it is killed and reaped).
inline std::optional<int> reapWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return std::nullopt;
}

// Reaps every child and adopted orphan, waiting up to `limit` for those still dying (a shell
// killed with its group can leave a just-exited command behind for its subreaper to collect).
// Returns the pids still alive at the deadline, which are then killed and reaped.
inline std::vector<pid_t> reapLeftovers(std::chrono::milliseconds limit = 2s) {
  auto deadline = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(-1, &status, WNOHANG);
    if (r > 0) continue;
    if (r < 0) return {};  // no children at all
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  std::vector<pid_t> alive;
#if defined(__linux__)
  std::ifstream in("/proc/self/task/" + std::to_string(::getpid()) + "/children");
  for (pid_t pid; in >> pid;) alive.push_back(pid);
#endif
  for (pid_t pid : alive) ::kill(pid, SIGKILL);
  while (::waitpid(-1, &status, 0) > 0) {
  }
  if (alive.empty()) alive.push_back(-1);  // some child outlived the deadline
  return alive;
}

// Whether a process with this pid exists (zombies included).
inline bool processExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Number of open descriptors of this process.
inline int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  }
  return n;
}

// Polls `cond` every 10 ms until it holds or `limit` passes.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace tolvane::pty::testing
