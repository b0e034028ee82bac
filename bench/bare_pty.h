#pragma once
// A shell command on a bare pseudo-terminal: forkpty and plain 4,096-byte reads (about what a
// pseudo-terminal hands out per read; the service joins what is waiting into frames of up to
// 64 KiB), none of the service's machinery. Every terminal figure is held against this baseline measured in the same
// run, so all the tools must read it the same way.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace tolvane::bench {

class BarePty {
 public:
  // Runs `sh -c command`; started() is false (and errno says why) when forkpty failed.
  explicit BarePty(const std::string& command) {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // A command still running is killed; one that has finished is only reaped.
  ~BarePty() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
  }
  BarePty(const BarePty&) = delete;
  BarePty& operator=(const BarePty&) = delete;

  bool started() const { return pid_ > 0; }
  int fd() const { return fd_; }

  // Reads to the end of the output, handing every chunk to `sink`; the bytes read. The end is
  // EIO once the child side is gone.
  template <class Sink>
  long long drain(Sink&& sink) {
    char buf[4096];
    long long total = 0;
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        total += n;
        sink(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return total;
    }
  }
  long long drain() {
    return drain([](std::string_view) {});
  }

  // Reads until `want` bytes arrived, the output ended or the deadline passed; the bytes read.
  long long readBytes(long long want, std::chrono::steady_clock::time_point deadline) {
    char buf[4096];
    long long total = 0;
    while (total < want && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      total += n;
    }
    return total;
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace tolvane::bench
