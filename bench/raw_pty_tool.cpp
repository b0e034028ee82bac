// Baseline for the terminal output path: how fast this machine moves bytes through a bare
// pseudo-terminal. forkpty's a shell running `head -c 200M /dev/zero` and reads the controller
// with 4,096-byte reads as fast as it can, doing nothing with the bytes.
//
//   raw_pty_tool [megabytes]   (default 200)
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 200;
  const std::string cmd = "head -c " + std::to_string(mb) + "M /dev/zero";

  auto start = std::chrono::steady_clock::now();
  int fd = -1;
  pid_t pid = forkpty(&fd, nullptr, nullptr, nullptr);
  if (pid < 0) {
    std::perror("forkpty");
    return 1;
  }
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  char buf[4096];
  long long total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child side is gone
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  std::printf("raw pty: %lld bytes in %.3f s = %.1f MB/s\n", total, secs, total / secs / 1e6);
  return total == mb * 1048576LL ? 0 : 1;
}
