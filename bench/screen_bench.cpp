// Figures for the emulated screen: how fast it takes a flood of ordinary text compared with the
// rate at which a pseudo-terminal delivers it (both measured in the same run), what emulating
// every byte costs, whether the screen is right after a flood, and what an idle screen with a
// full scrollback costs in memory.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "screen/emulator.h"
#include "screen/oscstrip.h"
#include "screen/repaint.h"
#include "screen/screen.h"

namespace tolvane::screen {
// The screen's declared inspection hook.
struct ScreenProbe {
  static std::uint64_t resets(Screen& s) {
    std::lock_guard lk(s.mu);
    return s.resets;
  }
  static std::size_t skipped(Screen& s) {
    std::lock_guard lk(s.emMu);
    return s.em->skippedBytes();
  }
};
}  // namespace tolvane::screen

namespace {

using tolvane::screen::Screen;
using tolvane::screen::ScreenProbe;

// Lines of 80 printable characters and a line end.
std::string textFlood(std::size_t bytes, std::string_view eol = "\r\n") {
  std::string out;
  out.reserve(bytes + 128);
  for (int i = 0; out.size() < bytes; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    while (line.size() < 80) line += static_cast<char>('a' + (line.size() + i) % 26);
    out += line;
    out += eol;
  }
  out.resize(bytes);
  return out;
}

// A file of text lines (newlines only: the tty adds the carriage returns) that `head -c` prints
// through a pseudo-terminal.
class FloodFile {
 public:
  explicit FloodFile(std::size_t bytes) {
    int fd = mkstemp(path_);
    if (fd < 0) return;
    std::string lines = textFlood(1 << 20, "\n");
    for (std::size_t written = 0; written < bytes; written += lines.size()) {
      if (::write(fd, lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) break;
    }
    ok_ = true;
    close(fd);
  }
  ~FloodFile() { unlink(path_); }
  bool ok() const { return ok_; }
  const char* path() const { return path_; }

 private:
  char path_[32] = "/tmp/screen_bench_XXXXXX";
  bool ok_ = false;
};

// Reads `bytes` of the file through a fresh pseudo-terminal in 4,096-byte reads, handing every
// chunk to `sink` (the session's reader joins what is waiting into chunks of up to 64 KiB; the
// screen's queue joins them again, so the apply thread's steps do not follow the reads). Returns the bytes read.
template <class Sink>
std::size_t readThroughPty(const FloodFile& file, std::size_t bytes, Sink&& sink) {
  std::string count = std::to_string(bytes);
  int master;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return 0;
  if (pid == 0) {
    execlp("head", "head", "-c", count.c_str(), file.path(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::size_t got = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      sink(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // EIO once the child is gone
  }
  close(master);
  int status;
  waitpid(pid, &status, 0);
  return got;
}

constexpr std::size_t ptyFloodBytes = 64u << 20;

// The baseline: the raw rate of the pseudo-terminal, the reader doing nothing with the bytes.
void BM_RawPtyRead(benchmark::State& state) {
  FloodFile file(ptyFloodBytes);
  if (!file.ok()) return state.SkipWithError("cannot write the flood file");
  std::size_t got = 0;
  for (auto _ : state) got += readThroughPty(file, ptyFloodBytes, [](std::string_view) {});
  state.SetBytesProcessed(static_cast<int64_t>(got));
}
BENCHMARK(BM_RawPtyRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The same flood with a screen attached to the read loop, as a session does; then one read.
// "resets" counts backlog overflows: 0 means the screen kept up with the terminal.
void BM_ScreenOnPtyFlood(benchmark::State& state) {
  FloodFile file(ptyFloodBytes);
  if (!file.ok()) return state.SkipWithError("cannot write the flood file");
  std::size_t got = 0;
  double resets = 0, skipped = 0;
  for (auto _ : state) {
    Screen s(80, 24);
    got += readThroughPty(file, ptyFloodBytes, [&](std::string_view chunk) { s.Write(chunk); });
    if (s.Visible().empty()) state.SkipWithError("empty screen");
    resets += static_cast<double>(ScreenProbe::resets(s));
    skipped += static_cast<double>(ScreenProbe::skipped(s));
  }
  state.SetBytesProcessed(static_cast<int64_t>(got));
  state.counters["resets"] = resets / static_cast<double>(state.iterations());
  state.counters["skipped_share"] = skipped / static_cast<double>(got);
}
BENCHMARK(BM_ScreenOnPtyFlood)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// The apply thread's work on one thread: strip, guard and emulate 4,096-byte steps of 8 MB of
// text, then read the screen once. Arg 1: skip plain floods (the default); 0: emulate every
// byte, which is the rate for output that is not plain text (full-screen programs).
void BM_ApplySteps(benchmark::State& state) {
  const std::string flood = textFlood(8 << 20);
  tolvane::screen::emulator em(80, 24, tolvane::screen::scrollbackLines, state.range(0) != 0);
  tolvane::screen::oscStripper osc;
  tolvane::screen::repaintGuard guard;
  tolvane::screen::ScreenRows rows = [&]() -> std::optional<std::vector<std::string>> { return em.visibleLines(); };
  std::string stripped;
  for (auto _ : state) {
    for (std::size_t off = 0; off < flood.size(); off += 4096) {
      stripped.clear();
      osc.strip(std::string_view(flood).substr(off, 4096), stripped);
      std::string out = guard.take(stripped, em.rows(), rows, false);
      while (!out.empty()) {
        em.write(out);
        out = guard.take({}, em.rows(), rows, false);
      }
    }
    benchmark::DoNotOptimize(em.visibleLines());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flood.size()));
}
BENCHMARK(BM_ApplySteps)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100 MB written as fast as the caller can (far faster than a terminal, so the backlog resets),
// then a clear and DONE: the screen must show exactly DONE.
void BM_FloodThenClear(benchmark::State& state) {
  const std::string chunk = textFlood(4096);
  const std::size_t total = 100u << 20;
  for (auto _ : state) {
    Screen s(80, 24);
    for (std::size_t written = 0; written < total; written += chunk.size()) s.Write(chunk);
    s.Write("\x1b[H\x1b[2J");
    s.Write("DONE\r\n");
    std::string v = s.Visible();
    if (v != "DONE") {
      state.SkipWithError(("screen shows " + v.substr(0, 60)).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_FloodThenClear)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(__linux__)
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

void trimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// Idle 80 x 24 screens whose scrollback is full (2,000 lines of 80 columns), their apply threads
// waiting: resident memory per screen.
void BM_IdleScreenMemory(benchmark::State& state) {
  const int screens = 20;
  const std::string full = textFlood(82 * 2100);
  for (auto _ : state) {
    trimHeap();
    long before = residentBytes();
    std::vector<std::unique_ptr<Screen>> all;
    for (int i = 0; i < screens; ++i) {
      all.push_back(std::make_unique<Screen>(80, 24));
      for (std::size_t off = 0; off < full.size(); off += 4096) all.back()->Write(std::string_view(full).substr(off, 4096));
    }
    std::size_t lines = 0;
    for (auto& s : all) {
      std::string t = s->Text(0);
      lines += static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) + 1;
    }
    trimHeap();
    state.counters["rss_per_screen"] = static_cast<double>(residentBytes() - before) / screens;
    state.counters["lines_per_screen"] = static_cast<double>(lines) / screens;
  }
}
BENCHMARK(BM_IdleScreenMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
