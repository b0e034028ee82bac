// Per-chunk cost of the activity detector and the notification scanner, beside the cost of the
// read that delivers a chunk, measured in the same run so their ratio can be quoted:
//
//   BM_PtyRead          one read() of up to 4,096 bytes from a pseudo-terminal's controller
//                       while a thread writes as fast as it can to the other side (the read
//                       loop's pace at full speed; real time, bytes per read as a counter)
//   BM_Memcpy4KiB       copying 4,096 bytes: the least the read loop does per 4 KiB it reads (a
//                       chunk is everything waiting, up to 64 KiB, so at full speed one chunk is
//                       several of these)
//   BM_DetectorFeed/*   Detector::Feed on 4,096 bytes, one pseudo-terminal read (fresh:1, just copied in as the
//                       read loop has it, the call alone timed; fresh:0, read cold from memory)
//   BM_ScannerFeed/*    notifyScanner::feed, the same way
//
// Chunks: "ls" is `ls -l --color` output (SGR around most names), "htop" a process viewer's
// full-screen repaint (cursor moves, erase to end of line, SGR on every field), "caps" a denser
// screen of capitalised words each in its own 256-colour SGR (a stress case for the phrase
// search), "plain" build output without escapes. Each benchmark cycles through 256 different
// chunks, more than the detector's fingerprint ring holds, so every chunk takes the full path.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pty/detector.h"
#include "pty/notify.h"

namespace {

using tolvane::pty::Detector;
using tolvane::pty::notifyScanner;

constexpr size_t kChunk = 4096;
constexpr size_t kVariants = 256;

std::string pick(std::mt19937& rng, const std::vector<std::string>& from) { return from[rng() % from.size()]; }

std::string lsChunk(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> stems = {"main",   "server",     "notes",  "build", "README",   "node_modules", "config",
                                          "deploy", "test_utils", "assets", "index", "Makefile", "vendor",       "docs"};
  const std::vector<std::string> exts = {"", ".c", ".h", ".go", ".md", ".json", ".sh", ".tar.gz", ".png", ".txt"};
  const std::vector<std::string> colours = {"01;34", "01;32", "01;36", "01;31", "01;35", "", "", ""};
  const std::vector<std::string> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug"};
  std::string out;
  while (out.size() < kChunk) {
    const std::string colour = pick(rng, colours);
    char meta[96];
    snprintf(meta, sizeof meta, "%s 1 user staff %7u %s %2u %02u:%02u ", rng() % 3 ? "-rw-r--r--" : "drwxr-xr-x",
             static_cast<unsigned>(rng() % 9999999), pick(rng, months).c_str(), static_cast<unsigned>(rng() % 28 + 1),
             static_cast<unsigned>(rng() % 24), static_cast<unsigned>(rng() % 60));
    out += meta;
    const std::string name = pick(rng, stems) + std::to_string(rng() % 1000) + pick(rng, exts);
    if (colour.empty()) {
      out += name;
    } else {
      out += "\x1b[0m\x1b[" + colour + "m" + name + "\x1b[0m";
    }
    out += "\r\n";
  }
  out.resize(kChunk);
  return out;
}

// A process viewer repainting its whole screen: meters, a reverse-video header, then one row per
// process, each line placed with a cursor move, coloured field by field and erased to its end.
std::string htopChunk(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> users = {"root", "me", "postgres", "www-data", "systemd+"};
  const std::vector<std::string> commands = {"/usr/bin/python3 manage.py runserver",
                                             "node server.js",
                                             "postgres: writer process",
                                             "/usr/sbin/sshd -D",
                                             "-bash",
                                             "/usr/lib/firefox/firefox -contentproc",
                                             "htop",
                                             "cc1plus -O2"};
  std::string out = "\x1b[?25l\x1b[H";
  unsigned row = 1 + seed % 30;  // each chunk is a different stretch of a repaint
  char line[256];
  while (out.size() < kChunk) {
    if (row <= 4) {
      snprintf(line, sizeof line,
               "\x1b[%u;3H\x1b[1m\x1b[36m%u\x1b[1;30m[\x1b[32m||||||\x1b[31m||\x1b[30m         %4.1f%%\x1b[1;30m]"
               "\x1b[m\x1b[K",
               row, row, static_cast<double>(rng() % 1000) / 10.0);
    } else if (row == 5) {
      snprintf(line, sizeof line,
               "\x1b[5;1H\x1b[30;42m    PID USER      PRI  NI  VIRT   RES   SHR S CPU%%"
               "\x1b[30;46m MEM%%   TIME+  Command\x1b[K\x1b[m");
    } else {
      const unsigned cpu = static_cast<unsigned>(rng() % 300);
      snprintf(line, sizeof line,
               "\x1b[%u;1H\x1b[m%7u \x1b[m%-9s \x1b[m %2u \x1b[m  0 \x1b[36m%4uM \x1b[m%4uM \x1b[m%5u "
               "\x1b[32mS \x1b[m%4u.%u %4.1f \x1b[32m%2u:%02u.%02u \x1b[m%s\x1b[K",
               row, static_cast<unsigned>(rng() % 99999), users[rng() % users.size()].c_str(),
               static_cast<unsigned>(rng() % 40), static_cast<unsigned>(rng() % 4000), static_cast<unsigned>(rng() % 900),
               static_cast<unsigned>(rng() % 90000), cpu / 10, cpu % 10, static_cast<double>(rng() % 100) / 10.0,
               static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 100),
               commands[rng() % commands.size()].c_str());
    }
    out += line;
    row = row % 50 + 1;
  }
  out.resize(kChunk);
  return out;
}

// A denser screen of short capitalised words, each in its own 256-colour SGR, with box drawing:
// many more escape sequences, "D" and "E" than most programs print.
std::string capsChunk(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> words = {"PID",      "USER", "CPU%", "MEM%", "TIME+", "Command", "python3", "node",
                                          "postgres", "sshd", "bash", "0.0",  "12.5",  "3:04.17", "S",       "R"};
  std::string out = "\x1b[?25l\x1b[H";
  unsigned row = 1;
  while (out.size() < kChunk) {
    out += "\x1b[" + std::to_string(row) + ";1H\x1b[48;5;" + std::to_string(rng() % 256) + "m\xe2\x94\x82";
    for (int cell = 0; cell < 8 && out.size() < kChunk; cell++) {
      out += "\x1b[" + std::to_string(rng() % 2) + ";38;5;" + std::to_string(rng() % 256) + "m";
      out += pick(rng, words);
      if (rng() % 4 == 0) out += "\x1b[7m \x1b[27m";
      out += "\x1b[m ";
    }
    out += "\xe2\x94\x82\x1b[K";
    row = row % 50 + 1;
  }
  out.resize(kChunk);
  return out;
}

std::string plainChunk(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> files = {"src/server/http.cpp", "src/pty/session.cpp", "src/store/sqlite.cpp",
                                          "src/screen/screen.cpp", "cmd/tolvane/main.cpp"};
  std::string out;
  while (out.size() < kChunk) {
    out += "[" + std::to_string(rng() % 300) + "/300] Building CXX object " + pick(rng, files) + ".o\r\n";
  }
  out.resize(kChunk);
  return out;
}

std::vector<std::string> chunks(std::string (*make)(unsigned)) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < kVariants; i++) out.push_back(make(i + 1));
  return out;
}

const std::vector<std::string>& chunkSet(int kind) {
  static const std::vector<std::string> sets[] = {chunks(lsChunk), chunks(htopChunk), chunks(capsChunk), chunks(plainChunk)};
  return sets[kind];
}

const char* kKinds[] = {"ls", "htop", "caps", "plain"};

// On a shared, busy machine the least of several repetitions is the closest to the real cost:
// run with --benchmark_repetitions and compare the "_min" rows.
double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Feeds one chunk per iteration. `fresh`: the chunk is first copied into a buffer outside the
// timed part, as the read loop hands over bytes it has just read (warm in cache), and only the
// call is timed; otherwise the chunks are fed from the set as they lie, cold after a round
// through a megabyte of them.
template <class Feeder>
void feedChunks(benchmark::State& state, Feeder&& feed, bool fresh) {
  const auto& set = chunkSet(static_cast<int>(state.range(0)));
  state.SetLabel(kKinds[state.range(0)]);
  std::string buf(kChunk, '\0');
  size_t i = 0;
  for (auto _ : state) {
    const std::string& chunk = set[i++ % set.size()];
    if (!fresh) {
      feed(std::string_view(chunk));
      continue;
    }
    std::memcpy(buf.data(), chunk.data(), kChunk);
    benchmark::ClobberMemory();
    const auto t0 = std::chrono::steady_clock::now();
    feed(std::string_view(buf));
    const auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}

void BM_DetectorFeed(benchmark::State& state) {
  Detector d;
  feedChunks(
      state, [&](std::string_view c) { d.Feed(c); }, state.range(1) != 0);
  benchmark::DoNotOptimize(d.Status());
}
BENCHMARK(BM_DetectorFeed)
    ->ArgNames({"kind", "fresh"})
    ->ArgsProduct({{0, 1, 2, 3}, {1}})
    ->UseManualTime()
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_DetectorFeed)->ArgNames({"kind", "fresh"})->ArgsProduct({{0, 1, 2, 3}, {0}})->ComputeStatistics("min", minimum);

void BM_ScannerFeed(benchmark::State& state) {
  notifyScanner s;
  feedChunks(
      state, [&](std::string_view c) { s.feed(c); }, state.range(1) != 0);
  benchmark::DoNotOptimize(s.latest());
}
BENCHMARK(BM_ScannerFeed)
    ->ArgNames({"kind", "fresh"})
    ->ArgsProduct({{0, 1, 2, 3}, {1}})
    ->UseManualTime()
    ->ComputeStatistics("min", minimum);
BENCHMARK(BM_ScannerFeed)->ArgNames({"kind", "fresh"})->ArgsProduct({{0, 1, 2, 3}, {0}})->ComputeStatistics("min", minimum);

void BM_Memcpy4KiB(benchmark::State& state) {
  const auto& set = chunkSet(0);
  std::vector<char> dst(kChunk);
  size_t i = 0;
  for (auto _ : state) {
    std::memcpy(dst.data(), set[i++ % set.size()].data(), kChunk);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Memcpy4KiB)->ComputeStatistics("min", minimum);

// The controller side of a pseudo-terminal read in 4,096-byte reads while a writer thread keeps
// the other side full, as a program printing at full speed would. Raw mode: no output
// translation, so this is the fastest the read loop can be fed (the strictest baseline).
void BM_PtyRead(benchmark::State& state) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    close(master);
    state.SkipWithError("cannot open the terminal side");
    return;
  }
  termios t;
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);

  const std::string block = chunkSet(0)[0];
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      if (write(slave, block.data(), block.size()) < 0) break;
    }
  });
  char buf[kChunk];
  int64_t bytes = 0;
  for (auto _ : state) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) {
      state.SkipWithError("read failed");
      break;
    }
    bytes += n;
  }
  stop = true;
  close(master);  // the writer's next write fails and it ends
  writer.join();
  close(slave);
  state.SetBytesProcessed(bytes);
  state.counters["bytes_per_read"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
  // Time to deliver one full 4,096-byte chunk at this rate (reads may return less).
  state.counters["time_per_4KiB"] = benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(kChunk),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PtyRead)->UseRealTime()->ComputeStatistics("min", minimum);

}  // namespace
