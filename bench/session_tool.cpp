// Whole-process figures of the terminal session:
//
// 1. Throughput: a shell runs `head -c 200M /dev/zero` once in a bare pseudo-terminal read with
//    4,096-byte reads (the baseline: a pseudo-terminal hands out about that much per read) and
//    once in a Session, whose read loop takes everything waiting, up to 64 KiB, as one chunk,
//    records it in the ring and hands it to the fanout, the screen, the detector and the
//    notification scanner, with one subscriber draining on its own thread. Rounds alternate so
//    both see the same machine load; the best round of each is compared.
//    A third run does the read loop's own steps inline on a bare pseudo-terminal without the
//    screen (ring, detector, scanner, fanout), to show how the cost splits; its chunks are the
//    bare reads of up to 4 KiB, so its per-chunk costs are paid more often than the Session's. Each run also reports
//    the CPU time this process spent per 100 MB (all its threads), which is steadier than
//    wall-clock rates on a busy machine.
// 2. Memory: the resident size added by 100 idle sessions (interactive shells at their prompt),
//    per session. The shells are separate processes, so this is the service's own cost.
//
//   session_tool [megabytes] [rounds] [sessions]   (defaults 200, 3, 100)
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_pty.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "sync/wakeup.h"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// CPU seconds used so far by every thread of this process.
double processCPU() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

struct Figure {
  double rate = 0;       // bytes per second
  double cpuPer100 = 0;  // CPU seconds of this process per 100 MB
};

// A subscriber on its own thread that takes every frame it is given, as a viewer's task would.
class Drainer {
 public:
  explicit Drainer(std::shared_ptr<pty::FrameQueue> q) : q_(std::move(q)), t_([this] { run(); }) {}
  std::uint64_t finish() {
    stop_ = true;
    t_.join();
    return drained_;
  }

 private:
  void run() {
    sync::Wakeup wake;
    sync::Watch w(*q_, wake);
    while (!stop_.load()) {
      while (q_->tryPop()) drained_++;
      wake.waitFor(std::chrono::milliseconds(20));
    }
    while (q_->tryPop()) drained_++;
  }
  std::shared_ptr<pty::FrameQueue> q_;
  std::atomic<bool> stop_{false};
  std::uint64_t drained_ = 0;
  std::thread t_;
};

// Bytes through a bare pseudo-terminal; with `loop`, each chunk also goes through the read
// loop's steps other than the screen.
Figure rawRun(const std::string& cmd, long long want, bool loop) {
  pty::Ring ring(pty::sessionRingCapacity);
  pty::Fanout fan(pty::sessionFanoutBuffer);
  pty::Detector detector;
  pty::notifyScanner scanner;
  std::unique_ptr<Drainer> drainer;
  if (loop) drainer = std::make_unique<Drainer>(fan.Subscribe());
  double cpu0 = processCPU();
  auto start = Clock::now();
  bench::BarePty p(cmd);
  if (!p.started()) return {};
  auto steps = [&](std::string_view chunk) {
    pty::OutputFrame f = ring.Record(pty::Bytes::copyOf(chunk));
    detector.Feed(f.Data.view());
    scanner.feed(f.Data.view());
    fan.Send(f);
  };
  long long total = loop ? p.drain(steps) : p.drain();
  double secs = seconds(start);
  if (drainer) drainer->finish();
  double cpu = processCPU() - cpu0;
  if (total != want) std::fprintf(stderr, "raw run read %lld of %lld bytes\n", total, want);
  return Figure{total / secs, cpu / (total / 1e8)};
}

// Bytes through a Session's whole read loop with one draining subscriber.
Figure sessionRun(const std::string& cmd, long long want, std::uint64_t* framesDrained) {
  auto s = pty::newSession("bench", cmd, "", {});
  Drainer drainer(s->Subscribe());
  std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color"};
  double cpu0 = processCPU();
  auto start = Clock::now();
  if (auto st = s->start(nullptr, env, 80, 24); !st) {
    std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
    std::exit(1);
  }
  s->Done().waitUntil(Clock::time_point::max());
  double secs = seconds(start);
  *framesDrained = drainer.finish();
  s->kill();  // also stops the screen, whose work counts
  double cpu = processCPU() - cpu0;
  long long total = s->Throughput().BytesRead;
  if (total != want) std::fprintf(stderr, "session run read %lld of %lld bytes\n", total, want);
  return Figure{total / secs, cpu / (total / 1e8)};
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const int idleSessions = argc > 3 ? std::atoi(argv[3]) : 100;
  ::setenv("SHELL", "/bin/sh", 1);
  const std::string cmd = "head -c " + std::to_string(mb) + "M /dev/zero";
  const long long want = mb * 1048576LL;

  Figure bestRaw, bestLoop, bestSession;
  auto keep = [](Figure& best, const Figure& f) {
    if (f.rate > best.rate) best = f;
  };
  for (int r = 0; r < rounds; r++) {
    Figure raw = rawRun(cmd, want, false);
    Figure loop = rawRun(cmd, want, true);
    std::uint64_t frames = 0;
    Figure ses = sessionRun(cmd, want, &frames);
    std::printf("round %d: raw %.1f MB/s (cpu %.2fs/100MB), loop without screen %.1f MB/s (%.0f%%, cpu %.2fs), "
                "session %.1f MB/s (%.0f%%, cpu %.2fs), subscriber drained %llu frames\n",
                r + 1, raw.rate / 1e6, raw.cpuPer100, loop.rate / 1e6, 100 * loop.rate / raw.rate, loop.cpuPer100,
                ses.rate / 1e6, 100 * ses.rate / raw.rate, ses.cpuPer100, static_cast<unsigned long long>(frames));
    keep(bestRaw, raw);
    keep(bestLoop, loop);
    keep(bestSession, ses);
  }
  std::printf("throughput (best of %d): raw %.1f MB/s, loop without screen %.1f MB/s (%.0f%%), session %.1f MB/s, "
              "ratio %.0f%% (target >= 80%%)\n",
              rounds, bestRaw.rate / 1e6, bestLoop.rate / 1e6, 100 * bestLoop.rate / bestRaw.rate, bestSession.rate / 1e6,
              100 * bestSession.rate / bestRaw.rate);

  if (idleSessions > 0) {
    auto m = std::make_unique<pty::Manager>([] {
      return pty::EnvList{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm-256color", "PS1=$ ", "ENV="};
    });
    m->SetEndpoint("http://127.0.0.1:1", "token");
    // Warm up what every process pays once (the environment, the first thread arenas).
    (void)m->Create("warm", "", "", {}, 80, 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m->Destroy("warm");
    long before = residentKiB();
    for (int i = 0; i < idleSessions; i++) {
      auto s = m->Create("idle-" + std::to_string(i), "", "", {}, 80, 24);
      if (!s) {
        std::fprintf(stderr, "create: %s\n", s.error().text().c_str());
        return 1;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // prompts printed, screens applied
    long after = residentKiB();
    std::printf("idle sessions: %d, resident %ld KiB -> %ld KiB, %.1f KiB per session (target < 1024)\n", idleSessions,
                before, after, double(after - before) / idleSessions);
    m->StopEverything();
  }
  return 0;
}
