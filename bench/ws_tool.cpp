// Whole-path figures for the terminal WebSocket, each beside its baseline measured in the same
// run (the machine is shared, so only the ratios mean something):
//
//   1. output throughput: a session printing N MB, timed to the last byte at one WebSocket view,
//      against reading a bare pseudo-terminal running the same command;
//   2. keystroke echo round trip through the WebSocket (`stty raw -echo; cat`), median and p99,
//      against the same round trip on a bare pseudo-terminal;
//   3. ten views on one flooding session, one of them stalled for S seconds: the other views' and
//      the terminal's rates against the same ten views all reading, and the stalled view's jump
//      in sequence numbers once it reads again.
//
//   ws_tool [megabytes=200] [echo_rounds=2000] [stall_seconds=10]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "api/guard.h"
#include "api/handler.h"
#include "bare_pty.h"
#include "base/uuid.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "server/server.h"
#include "store/sqlite.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace tolvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// --- bare pseudo-terminal baselines --------------------------------------------------------------

using bench::BarePty;

// The clock starts before the terminal is created, so the shell's start-up counts too. The rate,
// in bytes per second, is worked out from the count readBytes returned, not from the size asked
// for.
double rawRate(long mb) {
  auto start = Clock::now();
  BarePty p("head -c " + std::to_string(mb) + "M /dev/zero");
  // head's M suffix means 1048576 bytes, so the target equals what the command prints. Zero bytes
  // contain no newlines for the terminal to expand, which keeps the two counts equal.
  long long got = p.readBytes(mb * 1048576LL, Clock::now() + 120s);
  return static_cast<double>(got) / secondsSince(start);
}

// Times one-byte round trips in microseconds. A failed write or a missing echo ends the run early,
// so the result can hold fewer than `rounds` samples, or none.
std::vector<double> bareEcho(int rounds) {
  BarePty p("stty raw -echo; printf R; exec cat");
  // R is printed only after stty has run. Waiting for it ensures that the timed bytes come back
  // from cat and not from the terminal's own echo.
  p.readBytes(1, Clock::now() + 10s);
  std::vector<double> us;
  for (int i = 0; i < rounds; i++) {
    char c = static_cast<char>('a' + i % 26);
    auto t = Clock::now();
    if (write(p.fd(), &c, 1) != 1) break;
    if (p.readBytes(1, Clock::now() + 5s) != 1) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  return us;
}

// --- the service side ----------------------------------------------------------------------------

struct Service {
  std::string dir;
  std::shared_ptr<store::Store> st;
  std::shared_ptr<pty::Manager> manager;
  std::unique_ptr<server::Server> srv;
  // Declared after srv and so destroyed before it: the destructor of a std::async future waits for
  // Serve to return, which must happen while the server still exists.
  std::future<base::Status> served;
  int port = 0;

  // The order matters: the guard is built from the address Listen bound, and the handler is set
  // before Serve starts on its own thread.
  bool start() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/wsb-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    auto s = store::NewSQLite(dir + "/b.db");
    if (!s) return false;
    st = std::shared_ptr<store::Store>(std::move(*s));
    manager = std::make_shared<pty::Manager>([] { return pty::EnvList{"PATH=/usr/bin:/bin", "TERM=xterm"}; });
    srv = server::New(nullptr);
    auto bound = srv->Listen("127.0.0.1:0");
    if (!bound) return false;
    port = std::atoi(bound->c_str() + bound->rfind(':') + 1);
    auto h = api::New(st, manager, api::NewGuard("tok", *bound));
    srv->SetHandler(h->handler());
    served = std::async(std::launch::async, [this] { return srv->Serve(); });
    return true;
  }
  // Sessions end first, then the server gets up to 5 s to shut down and Serve up to 10 s to
  // return. The directory goes last because the database and the sessions' working directory are
  // in it.
  void stop() {
    manager->StopEverything();
    (void)srv->Shutdown(Clock::now() + 5s);
    served.wait_for(10s);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Returns null when the manager can't create the session; callers check before using it.
  std::shared_ptr<pty::Session> session(const std::string& cmd) {
    auto s = manager->Create(base::newUUID(), cmd, dir, {}, 80, 24);
    return s ? *s : nullptr;
  }
};

// A blocking WebSocket view.
struct View {
  // Must stay ahead of ws, which is built on it and has to be destroyed first. All calls are
  // synchronous, so the context is never run.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buf;

  bool open(int port, const std::string& id) {
    boost::system::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws).socket().connect(ep, ec);
    if (ec) return false;
    // Without this, Nagle's algorithm could hold back a small keystroke frame until earlier data
    // is acknowledged, inflating the echo times.
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/sessions/" + id + "/ws", ec);
    if (ec) return false;
    return read() && ws.got_text();  // "viewer"
  }
  bool read() {
    // Beast appends to the buffer, so without clearing, data() and seq() would still start at an
    // older message. Clearing also invalidates any string_view taken from data() earlier.
    buf.clear();
    boost::system::error_code ec;
    ws.read(buf, ec);
    return !ec;
  }
  std::string_view data() const { return {static_cast<const char*>(buf.data().data()), buf.size()}; }
  // Reads the first 8 bytes of the message as a big-endian number: six zero bytes, then 1 and 2,
  // give 258. Meaningful only for binary frames; output follows at offset 8.
  std::uint64_t seq() const {
    std::uint64_t s = 0;
    auto d = data();
    for (int i = 0; i < 8 && i < static_cast<int>(d.size()); i++) s = (s << 8) | static_cast<unsigned char>(d[i]);
    return s;
  }
  // Unlike read, which returns false, a failed write throws.
  void send(std::string_view s) {
    ws.binary(true);
    ws.write(asio::buffer(s.data(), s.size()));
  }
};

// Takes a copy, so sorting leaves the caller's samples in order. The index is p times the size,
// rounded down and capped at the last element: 2000 samples at 0.5 give index 1000, and 0.0 gives
// the minimum. An empty input gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int stallSecs = argc > 3 ? std::atoi(argv[3]) : 10;
  ::setenv("SHELL", "/bin/sh", 1);

  Service svc;
  if (!svc.start()) {
    std::fprintf(stderr, "service did not start\n");
    return 1;
  }

  // 1. Throughput.
  {
    double raw = rawRate(mb);
    const std::string marker = "Z-END-OF-OUTPUT-Z";
    // `read go` holds the output back until the view is attached and the clock is running. The
    // final cat keeps the session alive after the marker.
    auto s = svc.session("read go; head -c " + std::to_string(mb) + "M /dev/zero; printf " + marker + "; exec cat");
    View v;
    if (!s || !v.open(svc.port, s->ID)) return 1;
    auto start = Clock::now();
    v.send("\n");
    long long bytes = 0, frames = 0, gaps = 0;
    std::uint64_t last = 0;
    bool done = false;
    while (!done && secondsSince(start) < 300 && v.read()) {
      if (v.ws.got_text()) continue;
      auto d = v.data();
      // Zero means no frame has been seen yet. A gap is one break in the numbering, however many
      // frames it spans: 5 followed by 9 adds one.
      if (last && v.seq() != last + 1) gaps++;
      last = v.seq();
      bytes += static_cast<long long>(d.size() - 8);
      frames++;
      // Only the tail is searched, which keeps the scan cheap on large frames; the marker's 17
      // characters fit in 32 bytes. Frames of 32 bytes or less are searched from offset 8, past
      // the header.
      done = d.substr(d.size() > 32 ? d.size() - 32 : 8).find(marker) != std::string_view::npos;
    }
    double secs = secondsSince(start);
    double rate = static_cast<double>(bytes) / secs;
    std::printf("throughput: raw pty %.1f MB/s; one WebSocket view %.1f MB/s (%lld frames, %lld gaps, %s); ratio %.2f\n",
                raw / 1e6, rate / 1e6, frames, gaps, done ? "complete" : "INCOMPLETE", rate / raw);
    svc.manager->Destroy(s->ID);
  }

  // 2. Echo round trip.
  {
    std::vector<double> bare = bareEcho(rounds);
    auto s = svc.session("stty raw -echo; printf R; exec cat");
    View v;
    if (!s || !v.open(svc.port, s->ID)) return 1;
    // The search starts at offset 8 because a header byte can equal the letter: sequence number 82
    // ends in the byte for 'R'.
    while (v.read() && (v.ws.got_text() || v.data().find('R', 8) == std::string_view::npos)) {
    }
    std::vector<double> us;
    for (int i = 0; i < rounds; i++) {
      char c = static_cast<char>('a' + i % 26);
      auto t = Clock::now();
      v.send(std::string_view(&c, 1));
      bool got = false;
      while (!got && v.read()) got = !v.ws.got_text() && v.data().find(c, 8) != std::string_view::npos;
      if (!got) break;
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    std::printf("echo: bare pty median %.1f us p99 %.1f us; WebSocket median %.1f us p99 %.1f us; median +%.1f us (%zu rounds)\n",
                percentile(bare, 0.5), percentile(bare, 0.99), percentile(us, 0.5), percentile(us, 0.99),
                percentile(us, 0.5) - percentile(bare, 0.5), us.size());
    svc.manager->Destroy(s->ID);
  }

  // 3. Ten views on a flood, one stalled.
  {
    auto s = svc.session("while :; do head -c 100M /dev/zero; done");
    if (!s) return 1;
    // An io_context can't be moved, so each View lives on the heap, at an address the reader
    // threads can keep.
    std::vector<std::unique_ptr<View>> views;
    for (int i = 0; i < 10; i++) {
      views.push_back(std::make_unique<View>());
      if (!views.back()->open(svc.port, s->ID)) return 1;
    }
    std::atomic<bool> stalled{false};
    // Atomics can't be moved either, so both vectors get their full size here. Slot i is written
    // only by reader i, so the check and store of maxJump needs no compare-exchange.
    std::vector<std::atomic<long long>> got(10);
    std::vector<std::atomic<std::uint64_t>> maxJump(10);
    std::vector<std::thread> readers;
    for (int i = 0; i < 10; i++) {
      // i is captured by value because the loop changes it. The rest is by reference, so the
      // threads must be joined before this block ends.
      readers.emplace_back([&, i] {
        View& v = *views[i];
        std::uint64_t last = 0;
        while (true) {
          while (i == 0 && stalled.load()) std::this_thread::sleep_for(10ms);
          // A failed read is the thread's only way out.
          if (!v.read()) return;
          if (v.ws.got_text()) continue;
          // Counts the header too, which is fine since views are compared only with each other.
          got[i] += static_cast<long long>(v.buf.size());
          if (last && v.seq() - last > maxJump[i]) maxJump[i] = v.seq() - last;
          last = v.seq();
        }
      });
    }
    auto measure = [&](double secs) {
      long long before[10];
      for (int i = 0; i < 10; i++) before[i] = got[i];
      auto t0 = s->Throughput().BytesRead;
      std::this_thread::sleep_for(std::chrono::duration<double>(secs));
      std::vector<double> rates;
      // View 0 is left out of both measurements, so the same nine views are compared with and
      // without the stall.
      for (int i = 1; i < 10; i++) rates.push_back(static_cast<double>(got[i] - before[i]) / secs);
      double term = static_cast<double>(s->Throughput().BytesRead - t0) / secs;
      return std::make_pair(term, percentile(rates, 0.0));  // the slowest of the nine
    };
    auto [termAll, viewAll] = measure(stallSecs / 2.0);
    stalled = true;
    // Gives view 0 time to finish a read already under way. The next measurement is shorter by the
    // same 0.2 s, so a 10 s stall is 0.2 + 9.8.
    std::this_thread::sleep_for(200ms);
    auto [termStall, viewStall] = measure(stallSecs - 0.2);
    // The stalled view reads again: its frames jump where the fanout dropped its oldest ones.
    const std::uint64_t jumpBefore = maxJump[0];
    stalled = false;
    // View 0 first has to work through frames queued before the drop; the jump appears only after
    // those.
    std::this_thread::sleep_for(2s);
    // Has to precede the joins: the readers loop until a read fails, and ending the session is
    // what brings that about.
    svc.manager->Destroy(s->ID);
    for (auto& t : readers) t.join();
    std::uint64_t othersJump = 0;
    for (int i = 1; i < 10; i++) othersJump = std::max<std::uint64_t>(othersJump, maxJump[i]);
    std::printf("stall: terminal %.1f MB/s with all reading, %.1f MB/s with one view stalled %ds (ratio %.2f); "
                "slowest other view %.1f vs %.1f MB/s (ratio %.2f); stalled view's largest seq jump %llu "
                "(before the stall %llu; other views' largest %llu)\n",
                termAll / 1e6, termStall / 1e6, stallSecs, termStall / termAll, viewStall / 1e6, viewAll / 1e6,
                viewStall / viewAll, static_cast<unsigned long long>(maxJump[0].load()),
                static_cast<unsigned long long>(jumpBefore), static_cast<unsigned long long>(othersJump));
  }
  svc.stop();
  return 0;
}
