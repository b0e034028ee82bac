// Baseline for the terminal output path: how fast this machine moves bytes through a bare
// pseudo-terminal. forkpty's a shell running `head -c 200M /dev/zero` and reads the controller
// with 4,096-byte reads as fast as it can, doing nothing with the bytes. (A pseudo-terminal hands
// out about 4 KiB per read whatever the buffer; the service's read loop joins what is already
// waiting into chunks of up to 64 KiB, which costs it more reads but fewer frames.)
//
//   raw_pty_tool [megabytes]   (default 200)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bare_pty.h"

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 200;
  const std::string cmd = "head -c " + std::to_string(mb) + "M /dev/zero";

  auto start = std::chrono::steady_clock::now();
  tolvane::bench::BarePty p(cmd);
  if (!p.started()) {
    std::perror("forkpty");
    return 1;
  }
  long long total = p.drain();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("raw pty: %lld bytes in %.3f s = %.1f MB/s\n", total, secs, total / secs / 1e6);
  return total == mb * 1048576LL ? 0 : 1;
}
