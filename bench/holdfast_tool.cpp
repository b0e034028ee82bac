// Whole-process figures of the PTY host and of the service's link to it, each as a ratio to a
// baseline measured in the same run (the machine is shared and noisy):
//
//   host stream      200 MB printed in a host session and read by one stream client, vs the
//                    same output read straight from a local pseudo-terminal;
//   host-backed pty  the same output read through a host-backed terminal (the service's side),
//                    vs a local terminal opened in this process;
//   control write    one "write" round trip on the control connection;
//   keystroke echo   a byte written and its echo read back: through the host vs a local
//                    terminal (median and 90th percentile);
//   memory           the host's resident memory with 100 idle sessions, per session;
//   adoption         tolvane's start to its listening line with 20 sessions to adopt, vs with
//                    none.
//
//   holdfast_tool <holdfast binary> [tolvane binary] [megabytes]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_pty.h"
#include "base/log.h"
#include "base/process_testing.h"
#include "holdfast/backend.h"
#include "holdfast/spawn.h"
#include "pty/config.h"
#include "pty/session.h"
#include "store/sqlite.h"

using namespace tolvane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> env{"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/tmp"};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "holdfast_tool: %s\n", what.c_str());
  std::exit(1);
}

struct Quantiles {
  double median = 0, p90 = 0;
};
Quantiles quantiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

// A local pseudo-terminal read as fast as possible: the baseline for every output figure.
double rawPtyRate(long mb) {
  auto t0 = Clock::now();
  bench::BarePty p("head -c " + std::to_string(mb) + "M /dev/zero");
  long long total = p.drain();
  return total / seconds(Clock::now() - t0) / 1e6;
}

pty::Config config(const std::string& command) {
  pty::Config c;
  c.Command = command;
  c.WorkDir = "/";
  c.Env = env;
  c.Cols = 80;
  c.Rows = 24;
  return c;
}

// Reads a terminal to its end the way a session's read loop does (reads of up to 64 KiB, each
// taking everything already waiting); the rate in MB/s and the byte count.
std::pair<double, long long> drain(pty::Pty& p, Clock::time_point t0) {
  std::vector<char> buf(pty::readChunkSize);
  long long total = 0;
  for (;;) {
    auto n = p.Read(buf);
    if (!n) break;
    total += static_cast<long long>(*n);
  }
  return {total / seconds(Clock::now() - t0) / 1e6, total};
}

// Writes one byte and waits for it to come back, `rounds` times; microseconds per round. With
// `keystroke`, the byte goes the way a session sends a keystroke (TryWrite, which for a host-backed
// terminal does not wait for the host's answer); otherwise through the waiting Write.
std::vector<double> echoRounds(pty::Pty& p, int rounds, bool keystroke = true) {
  std::vector<double> us;
  char buf[4096];
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    if (keystroke) {
      auto took = p.TryWrite("a");
      if (!took || *took != 1) die("keystroke write failed");
    } else if (!p.Write("a")) {
      die("write failed");
    }
    for (;;) {
      auto n = p.Read(buf);
      if (!n) die("echo read failed: " + n.error().text());
      if (std::string_view(buf, *n).find('a') != std::string_view::npos) break;
    }
    us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  return us;
}

// Types `burst` bytes one write each, as fast typing or a key held down does, and waits until all
// have come back, `rounds` times; microseconds per burst.
std::vector<double> burstRounds(pty::Pty& p, int rounds, int burst, bool keystroke) {
  std::vector<double> us;
  char buf[4096];
  for (int i = 0; i < rounds; i++) {
    auto t0 = Clock::now();
    for (int k = 0; k < burst; k++) {
      if (keystroke) {
        auto took = p.TryWrite("b");
        if (!took || *took != 1) die("keystroke write failed");
      } else if (!p.Write("b")) {
        die("write failed");
      }
    }
    for (int seen = 0; seen < burst;) {
      auto n = p.Read(buf);
      if (!n) die("echo read failed: " + n.error().text());
      seen += static_cast<int>(std::count(buf, buf + *n, 'b'));
    }
    us.push_back(seconds(Clock::now() - t0) * 1e6);
  }
  return us;
}

long rssKiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int hostPid(const std::string& socket) {
  std::string log = base::testing::readFile(holdfast::LogPath(socket));
  auto p = log.rfind(" pid=");
  return p == std::string::npos ? 0 : std::atoi(log.c_str() + p + 5);
}

// Starts tolvane on `db` and returns the seconds until its listening line; stops it with SIGKILL
// so that the host keeps its sessions for the next round.
double timeToListening(const std::string& tolvane, const std::vector<std::string>& args, const std::string& logPath) {
  auto t0 = Clock::now();
  double took = -1;
  {
    base::testing::Child service(tolvane, args, logPath);
    if (service.line(60s)) took = seconds(Clock::now() - t0);
  }  // killed here, before a failure exits without running destructors
  if (took < 0) die("tolvane did not print its listening line");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: holdfast_tool <holdfast binary> [tolvane binary] [megabytes]");
  ::signal(SIGPIPE, SIG_IGN);
  base::setLogSink([](std::string_view) {});
  const std::string holdfastBin = argv[1];
  const std::string tolvaneBin = argc > 2 ? argv[2] : "";
  const long mb = argc > 3 ? std::atol(argv[3]) : 200;

  char tmpl[] = "/tmp/hfbench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  const std::string dir = tmpl;
  const std::string socket = dir + "/host.sock";
  auto connected = holdfast::Connect(holdfastBin, socket, "bench", 60s);
  if (!connected) die(connected.error().text());
  auto client = connected->client;
  auto backend = holdfast::NewBackend(socket, client);
  const int hpid = hostPid(socket);
  const std::string flood = "head -c " + std::to_string(mb) + "M /dev/zero";

  // Output: raw local PTY, then the host's stream as a bare client, then the service's view.
  double raw = rawPtyRate(mb);
  double stream = 0;
  long long streamBytes = 0;
  {
    auto t0 = Clock::now();
    if (auto st = client->Open("stream", flood, "/", 80, 24, env); !st) die(st.error().text());
    auto s = holdfast::Attach(socket, "stream", 0);
    if (!s) die(s.error().text());
    for (;;) {
      auto f = (*s)->Next();
      if (!f || f->isEnd()) break;
      streamBytes += static_cast<long long>(f->Data.size());
    }
    stream = streamBytes / seconds(Clock::now() - t0) / 1e6;
    (void)client->Kill("stream");
  }
  double local = 0, hosted = 0;
  long long localBytes = 0, hostedBytes = 0;
  {
    auto t0 = Clock::now();
    auto p = pty::Open(config(flood));
    if (!p) die(p.error().text());
    std::tie(local, localBytes) = drain(**p, t0);
    (void)(*p)->Close();
  }
  {
    auto t0 = Clock::now();
    auto p = backend->Open("hosted", config(flood));
    if (!p) die(p.error().text());
    std::tie(hosted, hostedBytes) = drain(**p, t0);
    (void)(*p)->Close();
    (void)backend->Kill("hosted");
  }
  const double raw2 = rawPtyRate(mb);  // the baseline again, to see how noisy the machine was
  std::printf("raw pty: %.1f MB/s (again after: %.1f MB/s)\n", raw, raw2);
  std::printf("host stream client: %.1f MB/s, %lld of %ld bytes = %.0f%% of raw\n", stream, streamBytes, mb * 1048576L,
              100 * stream / raw);
  std::printf("local pty (service, in-process): %.1f MB/s, %lld bytes\n", local, localBytes);
  std::printf("host-backed pty (service): %.1f MB/s, %lld bytes = %.0f%% of in-process\n", hosted, hostedBytes,
              100 * hosted / local);

  // Latency: control round trip, and a keystroke's echo.
  {
    if (auto st = client->Open("sink", "stty raw -echo; cat > /dev/null", "/", 80, 24, env); !st) {
      die(st.error().text());
    }
    std::vector<double> us;
    for (int i = 0; i < 2000; i++) {
      auto t0 = Clock::now();
      if (auto st = client->Write("sink", "x"); !st) die(st.error().text());
      us.push_back(seconds(Clock::now() - t0) * 1e6);
    }
    auto q = quantiles(us);
    std::printf("control write round trip: median %.0f us, p90 %.0f us\n", q.median, q.p90);
    (void)client->Kill("sink");
  }
  {
    auto lp = pty::Open(config("cat"));
    auto hp = backend->Open("echo", config("cat"));
    if (!lp || !hp) die("echo terminals");
    echoRounds(**lp, 50);  // warm up both
    echoRounds(**hp, 50);
    std::vector<double> l, h, hw;
    for (int round = 0; round < 10; round++) {  // interleaved, so all see the same noise
      auto a = echoRounds(**lp, 100);
      auto b = echoRounds(**hp, 100);
      auto c = echoRounds(**hp, 100, false);
      l.insert(l.end(), a.begin(), a.end());
      h.insert(h.end(), b.begin(), b.end());
      hw.insert(hw.end(), c.begin(), c.end());
    }
    auto ql = quantiles(l), qh = quantiles(h), qw = quantiles(hw);
    std::printf("keystroke echo: local median %.0f us p90 %.0f us; via host median %.0f us p90 %.0f us "
                "(ratio %.2f); via host waiting for each write's answer median %.0f us p90 %.0f us (ratio %.2f)\n",
                ql.median, ql.p90, qh.median, qh.p90, qh.median / ql.median, qw.median, qw.p90, qw.median / ql.median);
    std::vector<double> bl, bh, bw;
    for (int round = 0; round < 5; round++) {
      auto a = burstRounds(**lp, 20, 16, true);
      auto b = burstRounds(**hp, 20, 16, true);
      auto c = burstRounds(**hp, 20, 16, false);
      bl.insert(bl.end(), a.begin(), a.end());
      bh.insert(bh.end(), b.begin(), b.end());
      bw.insert(bw.end(), c.begin(), c.end());
    }
    auto bql = quantiles(bl), bqh = quantiles(bh), bqw = quantiles(bw);
    std::printf("16 keystrokes typed back to back, until all echoed: local median %.0f us; via host median %.0f us "
                "(ratio %.2f); via host waiting for each write's answer median %.0f us (ratio %.2f)\n",
                bql.median, bqh.median, bqh.median / bql.median, bqw.median, bqw.median / bql.median);
    (void)(*lp)->Close();
    (void)(*hp)->Close();
    (void)backend->Kill("echo");
  }

  // Memory: 100 idle sessions.
  {
    std::this_thread::sleep_for(300ms);
    long before = rssKiB(hpid);
    for (int i = 0; i < 100; i++) {
      if (auto st = client->Open("idle" + std::to_string(i), "exec sleep 600", "/", 80, 24, env); !st) {
        die(st.error().text());
      }
    }
    std::this_thread::sleep_for(500ms);
    long after = rssKiB(hpid);
    std::printf("host memory: %ld KiB idle, %ld KiB with 100 idle sessions = %.1f KiB per session\n", before, after,
                (after - before) / 100.0);
    for (int i = 0; i < 100; i++) (void)client->Kill("idle" + std::to_string(i));
  }

  // Start-up: tolvane's listening line with 20 sessions to adopt vs none.
  if (!tolvaneBin.empty()) {
    const std::string db = dir + "/t.db";
    std::vector<std::string> args{"-db", db, "-pty-host", holdfastBin, "-pty-host-socket", socket};
    std::vector<double> none, twenty;
    const std::string log = dir + "/tolvane.log";
    for (int i = 0; i < 3; i++) none.push_back(timeToListening(tolvaneBin, args, log));
    {
      auto st = store::NewSQLite(db);
      if (!st) die(st.error().text());
      for (int i = 0; i < 20; i++) {
        store::Session s;
        s.ID = "adopt" + std::to_string(i);
        s.Kind = "terminal";
        s.Command = "sh";
        s.WorkDir = "/";
        if (auto c = (*st)->CreateSession(s); !c) die(c.error().text());
        // Each with some scrollback to replay.
        std::string cmd = "seq 1 2000; exec sleep 600";
        if (auto o = client->Open(s.ID, cmd, "/", 80, 24, env); !o) die(o.error().text());
      }
      (void)(*st)->Close();
    }
    std::this_thread::sleep_for(500ms);
    for (int i = 0; i < 3; i++) twenty.push_back(timeToListening(tolvaneBin, args, log));
    std::ifstream in(log);
    int adopted = 0;
    for (std::string line; std::getline(in, line);) adopted += line.find("pty host: adopted ") != std::string::npos;
    if (adopted != 20) die("the last start adopted " + std::to_string(adopted) + " sessions, not 20");
    double n = quantiles(none).median, t = quantiles(twenty).median;
    std::printf("tolvane start to listening: %.0f ms with none to adopt, %.0f ms with 20 = %.2fx\n", n * 1e3, t * 1e3,
                t / n);
    for (int i = 0; i < 20; i++) (void)client->Kill("adopt" + std::to_string(i));
  }

  client.reset();
  backend.reset();
  if (hpid > 0) kill(hpid, SIGTERM);
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
