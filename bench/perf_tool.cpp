// The terminal path end to end, through the real programs, each figure beside its baseline from
// the same run (the machine is shared and noisy, so only the ratios mean something):
//
//   raw      a bare pseudo-terminal read by this process (bench/bare_pty.h);
//   in-proc  `tolvane` running its terminals itself, seen through a WebSocket view;
//   host     `tolvane -pty-host holdfast`, the set-up scripts/run.sh uses, through a view.
//
// Figures:
//   1. keystroke echo (`stty raw -echo; cat`), median and p90, rounds interleaved across the
//      three paths so that all see the same noise;
//   2. one view's throughput at full speed: payload bytes actually delivered per second (frames
//      a view was told to skip are not counted), and the frames lost;
//   3. frames lost with the producer paced at 80% of the path's measured capacity, for one view
//      and for ten views on the same terminal (capacity for ten: the slowest view at full speed);
//   4. ten views on a flooding terminal, one of them stalled: the terminal's and the slowest
//      other view's rates against the same ten views all reading.
//
//   perf_tool <tolvane> <holdfast> [megabytes=100] [echo_rounds=1000] [rounds=3] [stall_seconds=6]
//   perf_tool --produce <bytes_per_second> <bytes>   (the paced producer, run inside a session)
//
// Environment: PERF_ONLY, a comma-separated subset of echo,flow,paced,stall (paced implies flow),
// for profiling one part.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bare_pty.h"
#include "base/process_testing.h"
#include "holdfast/spawn.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using namespace tolvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* token = "perf-token";
constexpr std::string_view marker = "Z-END-OF-OUTPUT-Z";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "perf_tool: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}
double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// --- the paced producer ---------------------------------------------------------------------------

// Writes `total` zero bytes to standard output at `rate` bytes per second, in writes of at most
// 4 KiB, catching up after any pause (the way a busy program's output arrives).
int produce(double rate, long long total) {
  static char chunk[4096];
  auto start = Clock::now();
  long long sent = 0;
  while (sent < total) {
    double allowed = rate * secondsSince(start) - static_cast<double>(sent);
    if (allowed < 1) {
      timespec ts{0, std::max(20000L, static_cast<long>((1 - allowed) / rate * 1e9))};
      nanosleep(&ts, nullptr);
      continue;
    }
    auto n = static_cast<std::size_t>(std::min<double>({allowed, sizeof chunk, static_cast<double>(total - sent)}));
    ssize_t w = ::write(1, chunk, n);
    if (w <= 0) return 1;
    sent += w;
  }
  return 0;
}

// --- the service -------------------------------------------------------------------------------

struct Service {
  std::string name;
  std::unique_ptr<base::testing::Child> child;
  std::string socket;
  int port = 0;

  Service(std::string n, const std::string& tolvane, const std::string& holdfast, const std::string& dir)
      : name(std::move(n)) {
    std::vector<std::string> args{"-addr", "127.0.0.1:0", "-db", dir + "/" + name + ".db", "-token", token};
    if (!holdfast.empty()) {
      socket = dir + "/" + name + ".sock";
      args.insert(args.end(), {"-pty-host", holdfast, "-pty-host-socket", socket, "-pty-host-idle", "2s"});
    }
    child = std::make_unique<base::testing::Child>(tolvane, args, dir + "/" + name + ".err");
    for (;;) {
      auto l = child->line(30s);
      if (!l) die(name + ": tolvane printed no listening line");
      auto at = l->rfind(':');
      if (l->find("listening on") != std::string::npos && at != std::string::npos) {
        port = std::atoi(l->c_str() + at + 1);
        break;
      }
    }
  }
  ~Service() {
    int hostPid = 0;
    if (!socket.empty()) {
      std::string log = base::testing::readFile(holdfast::LogPath(socket));
      if (auto p = log.rfind(" pid="); p != std::string::npos) hostPid = std::atoi(log.c_str() + p + 5);
    }
    ::kill(child->pid(), SIGTERM);
    child->wait(15s);
    if (hostPid > 0) ::kill(hostPid, SIGTERM);
  }

  std::string request(http::verb verb, const std::string& target, const std::string& body) const {
    asio::io_context io;
    beast::tcp_stream s(io);
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req(verb, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set("X-Tolvane-Token", token);
    if (!body.empty()) {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    req.prepare_payload();
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    if (res.result_int() >= 300) die(name + ": " + target + " answered " + std::to_string(res.result_int()));
    return res.body();
  }

  std::string create(const std::string& command) const {
    json::object o{{"command", command}, {"work_dir", "/tmp"}};
    auto v = json::parse(request(http::verb::post, "/api/v1/sessions", json::serialize(o)));
    return json::value_to<std::string>(v.at("id"));
  }
  void remove(const std::string& id) const { (void)request(http::verb::delete_, "/api/v1/sessions/" + id, ""); }
  long long bytesRead(const std::string& id) const {
    auto v = json::parse(request(http::verb::get, "/api/v1/stats", ""));
    for (const auto& row : v.as_array()) {
      if (row.at("session_id").as_string() == id) return row.at("bytes_read").to_number<long long>();
    }
    return 0;
  }
};

// A blocking WebSocket view.
struct View {
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};
  beast::flat_buffer buf;

  void open(int port, const std::string& id) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    beast::get_lowest_layer(ws).connect(ep);
    beast::get_lowest_layer(ws).socket().set_option(asio::ip::tcp::no_delay(true));
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) { r.set("X-Tolvane-Token", token); }));
    ws.read_message_max(64 << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/sessions/" + id + "/ws");
    if (!read() || !ws.got_text()) die("no viewer message");
  }
  bool read() {
    buf.clear();
    boost::system::error_code ec;
    ws.read(buf, ec);
    return !ec;
  }
  bool binary() const { return !ws.got_text(); }
  std::string_view data() const { return {static_cast<const char*>(buf.data().data()), buf.size()}; }
  std::string_view payload() const { return data().substr(8); }
  std::uint64_t seq() const {
    std::uint64_t s = 0;
    auto d = data();
    for (int i = 0; i < 8 && i < static_cast<int>(d.size()); i++) s = (s << 8) | static_cast<unsigned char>(d[i]);
    return s;
  }
  void send(std::string_view s) {
    ws.binary(true);
    ws.write(asio::buffer(s.data(), s.size()));
  }
};

// --- echo ---------------------------------------------------------------------------------------

const std::string echoCommand = "stty raw -echo; printf R; exec cat";

struct EchoView {
  View v;
  EchoView(const Service& svc) {
    v.open(svc.port, svc.create(echoCommand));
    while (v.read() && (!v.binary() || v.payload().find('R') == std::string_view::npos)) {
    }
  }
  std::vector<double> rounds(int n) {
    std::vector<double> us;
    for (int i = 0; i < n; i++) {
      char c = static_cast<char>('a' + i % 26);
      auto t = Clock::now();
      v.send(std::string_view(&c, 1));
      bool got = false;
      while (!got && v.read()) got = v.binary() && v.payload().find(c) != std::string_view::npos;
      if (!got) die("echo lost");
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    return us;
  }
};

std::vector<double> bareEcho(bench::BarePty& p, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; i++) {
    char c = static_cast<char>('a' + i % 26);
    auto t = Clock::now();
    if (write(p.fd(), &c, 1) != 1) die("bare echo write");
    if (p.readBytes(1, Clock::now() + 5s) != 1) die("bare echo lost");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  return us;
}

// --- output -------------------------------------------------------------------------------------

struct Flow {
  long long bytes = 0;   // payload delivered
  long long frames = 0;  // frames delivered
  long long lost = 0;    // frames skipped (jumps in Seq)
  double secs = 0;       // from the go to the end marker
  bool complete = false;
  double rate() const { return secs > 0 ? static_cast<double>(bytes) / secs : 0; }
};

// `views` views on one session running `producer`; the first view starts it. Each view reads to
// the end marker on its own thread.
std::vector<Flow> flood(const Service& svc, const std::string& producer, int views) {
  const std::string id = svc.create("read go; " + producer + "; printf " + std::string(marker) + "; exec cat");
  std::vector<std::unique_ptr<View>> vs;
  for (int i = 0; i < views; i++) {
    vs.push_back(std::make_unique<View>());
    vs.back()->open(svc.port, id);
  }
  std::vector<Flow> flows(views);
  std::vector<std::thread> readers;
  auto start = Clock::now();
  for (int i = 0; i < views; i++) {
    readers.emplace_back([&, i] {
      View& v = *vs[i];
      Flow& f = flows[i];
      std::uint64_t last = 0;
      std::string tail;
      while (secondsSince(start) < 300 && v.read()) {
        if (!v.binary()) continue;
        if (last && v.seq() > last + 1) f.lost += static_cast<long long>(v.seq() - last - 1);
        last = v.seq();
        auto p = v.payload();
        f.bytes += static_cast<long long>(p.size());
        f.frames++;
        tail = tail.substr(tail.size() > 32 ? tail.size() - 32 : 0);
        tail.append(p.substr(p.size() > 32 ? p.size() - 32 : 0));
        if (tail.find(marker) != std::string::npos) {
          f.complete = true;
          break;
        }
      }
      f.secs = secondsSince(start);
      f.bytes -= static_cast<long long>(marker.size());
    });
  }
  vs[0]->send("\n");
  for (auto& t : readers) t.join();
  svc.remove(id);
  return flows;
}

// Printable output, as a program's is: NUL bytes cost a terminal's screen next to nothing, so a
// flood of them would flatter every path that emulates a screen.
std::string floodCommand(long long bytes) { return "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' a"; }

struct Summary {
  double rate = 0;  // the slowest view's delivered rate
  long long lost = 0, worstLost = 0, frames = 0;
  bool complete = true;
};
Summary summarize(const std::vector<Flow>& flows) {
  Summary s;
  s.rate = 1e300;
  for (const auto& f : flows) {
    s.rate = std::min(s.rate, f.rate());
    s.lost += f.lost;
    s.worstLost = std::max(s.worstLost, f.lost);
    s.frames += f.frames;
    s.complete = s.complete && f.complete;
  }
  return s;
}

// --- ten views, one stalled ---------------------------------------------------------------------

struct Stall {
  double termAll = 0, termStalled = 0, viewAll = 0, viewStalled = 0;
  unsigned long long stalledJump = 0, othersJump = 0;
};

Stall stall(const Service& svc, int stallSecs) {
  const std::string id = svc.create("while :; do " + floodCommand(100 << 20) + "; done");
  std::vector<std::unique_ptr<View>> vs;
  for (int i = 0; i < 10; i++) {
    vs.push_back(std::make_unique<View>());
    vs.back()->open(svc.port, id);
  }
  std::atomic<bool> stalled{false}, stop{false};
  std::vector<std::atomic<long long>> got(10);
  std::vector<std::atomic<std::uint64_t>> maxJump(10);
  std::vector<std::thread> readers;
  for (int i = 0; i < 10; i++) {
    readers.emplace_back([&, i] {
      View& v = *vs[i];
      std::uint64_t last = 0;
      while (!stop) {
        while (i == 0 && stalled.load()) std::this_thread::sleep_for(10ms);
        if (!v.read()) return;
        if (!v.binary()) continue;
        got[i] += static_cast<long long>(v.buf.size());
        if (last && v.seq() - last > maxJump[i]) maxJump[i] = v.seq() - last;
        last = v.seq();
      }
    });
  }
  auto measure = [&](double secs) {
    long long before[10];
    for (int i = 0; i < 10; i++) before[i] = got[i];
    long long t0 = svc.bytesRead(id);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
    double took = secondsSince(start);
    std::vector<double> rates;
    for (int i = 1; i < 10; i++) rates.push_back(static_cast<double>(got[i] - before[i]) / took);
    double term = static_cast<double>(svc.bytesRead(id) - t0) / took;
    return std::make_pair(term, percentile(rates, 0.0));
  };
  std::this_thread::sleep_for(500ms);
  Stall r;
  std::tie(r.termAll, r.viewAll) = measure(stallSecs / 2.0);
  stalled = true;
  std::this_thread::sleep_for(200ms);
  std::tie(r.termStalled, r.viewStalled) = measure(stallSecs);
  stalled = false;
  std::this_thread::sleep_for(1s);  // the stalled view reads again: its frames jump where it lost some
  r.stalledJump = maxJump[0];
  stop = true;
  svc.remove(id);  // the views get the end and their reads return
  for (auto& t : readers) t.join();
  for (int i = 1; i < 10; i++) r.othersJump = std::max<unsigned long long>(r.othersJump, maxJump[i]);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--produce") == 0) return produce(std::atof(argv[2]), std::atoll(argv[3]));
  if (argc < 3) die("usage: perf_tool <tolvane> <holdfast> [megabytes] [echo_rounds] [rounds] [stall_seconds]");
  ::signal(SIGPIPE, SIG_IGN);
  const std::string tolvane = argv[1], holdfast = argv[2];
  const long long bytes = (argc > 3 ? std::atoll(argv[3]) : 100) * 1048576LL;
  const int echoRounds = argc > 4 ? std::atoi(argv[4]) : 1000;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  const int stallSecs = argc > 6 ? std::atoi(argv[6]) : 6;
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program's path");
  self[n] = 0;
  ::setenv("SHELL", "/bin/sh", 1);

  base::testing::TempDir dir("tvperf");
  if (dir.path().empty()) die("mkdtemp");
  Service in("inproc", tolvane, "", dir.path());
  Service host("host", tolvane, holdfast, dir.path());
  const Service* paths[2] = {&in, &host};
  const std::string only = std::getenv("PERF_ONLY") ? std::getenv("PERF_ONLY") : "";
  auto part = [&](const char* name) { return only.empty() || only.find(name) != std::string::npos; };

  // 1. Echo, interleaved.
  double echoMed[3] = {0, 0, 0}, echoP90[3] = {0, 0, 0};
  if (part("echo")) {
    bench::BarePty bare(echoCommand);
    bare.readBytes(1, Clock::now() + 10s);
    EchoView ein(in), ehost(host);
    bareEcho(bare, 50);
    ein.rounds(50);
    ehost.rounds(50);
    std::vector<double> all[3];
    for (int r = 0; r < 10; r++) {
      auto a = bareEcho(bare, echoRounds / 10);
      auto b = ein.rounds(echoRounds / 10);
      auto c = ehost.rounds(echoRounds / 10);
      all[0].insert(all[0].end(), a.begin(), a.end());
      all[1].insert(all[1].end(), b.begin(), b.end());
      all[2].insert(all[2].end(), c.begin(), c.end());
    }
    for (int i = 0; i < 3; i++) {
      echoMed[i] = median(all[i]);
      echoP90[i] = percentile(all[i], 0.9);
    }
  }

  // 2. One view at full speed, rounds interleaved; the median round of each path.
  std::vector<double> raws, rates[2];
  long long lostFull[2] = {0, 0};
  bool completeFull[2] = {true, true};
  for (int r = 0; r < (part("flow") || part("paced") ? rounds : 0); r++) {
    {
      auto t = Clock::now();
      bench::BarePty p(floodCommand(bytes));
      long long got = p.drain();
      raws.push_back(static_cast<double>(got) / secondsSince(t));
    }
    for (int k = 0; k < 2; k++) {
      Summary s = summarize(flood(*paths[k], floodCommand(bytes), 1));
      rates[k].push_back(s.rate);
      lostFull[k] += s.lost;
      completeFull[k] = completeFull[k] && s.complete;
    }
  }
  const double raw = median(raws);
  const double rate[2] = {median(rates[0]), median(rates[1])};

  // 3. Ten views at full speed (their capacity), then paced runs at 80% for one and ten views.
  double cap10[2] = {0, 0};
  long long lost10Full[2] = {0, 0};
  Summary paced[2][2];  // [path][one view, ten views]
  for (int k = 0; k < (part("paced") ? 2 : 0); k++) {
    Summary s = summarize(flood(*paths[k], floodCommand(bytes / 2), 10));
    cap10[k] = s.rate;
    lost10Full[k] = s.lost;
  }
  for (int k = 0; k < (part("paced") ? 2 : 0); k++) {
    for (int v = 0; v < 2; v++) {
      double capacity = v == 0 ? rate[k] : cap10[k];
      double pace = 0.8 * capacity;
      long long total = static_cast<long long>(pace * 3);  // about three seconds of output
      std::string producer =
          std::string(self) + " --produce " + std::to_string(static_cast<long long>(pace)) + " " + std::to_string(total);
      paced[k][v] = summarize(flood(*paths[k], producer, v == 0 ? 1 : 10));
      paced[k][v].rate = pace;
    }
  }

  // 4. Ten views, one stalled.
  Stall st[2];
  for (int k = 0; k < (part("stall") ? 2 : 0); k++) st[k] = stall(*paths[k], stallSecs);

  std::printf("keystroke echo, median (p90), %d rounds interleaved:\n", echoRounds);
  std::printf("  raw pty   %7.1f us (%.1f)\n", echoMed[0], echoP90[0]);
  std::printf("  in-proc   %7.1f us (%.1f)   = raw + %.1f us   (target: raw + 50 us or less)\n", echoMed[1], echoP90[1],
              echoMed[1] - echoMed[0]);
  std::printf("  host      %7.1f us (%.1f)   = %.2fx in-proc    (target: 1.20x or less)\n", echoMed[2], echoP90[2],
              echoMed[2] / echoMed[1]);
  std::printf("one view, full speed, %lld MB, median of %d rounds (bytes delivered per second):\n", bytes >> 20, rounds);
  std::printf("  raw pty   %7.1f MB/s\n", raw / 1e6);
  std::printf("  in-proc   %7.1f MB/s   = %.2fx raw (target: 0.75x or more), %lld frames lost%s\n", rate[0] / 1e6,
              rate[0] / raw, lostFull[0], completeFull[0] ? "" : ", INCOMPLETE");
  std::printf("  host      %7.1f MB/s   = %.2fx raw (target: 0.65x or more), %lld frames lost%s\n", rate[1] / 1e6,
              rate[1] / raw, lostFull[1], completeFull[1] ? "" : ", INCOMPLETE");
  std::printf("frames lost with the producer paced at 80%% of the path's capacity (target: 0):\n");
  for (int k = 0; k < 2; k++) {
    std::printf("  %-8s  1 view:  paced %.1f MB/s, %lld of %lld frames lost%s\n", paths[k]->name.c_str(),
                paced[k][0].rate / 1e6, paced[k][0].lost, paced[k][0].frames + paced[k][0].lost,
                paced[k][0].complete ? "" : ", INCOMPLETE");
    std::printf("  %-8s 10 views: paced %.1f MB/s (slowest view at full speed %.1f MB/s, %lld frames lost there), "
                "%lld frames lost in all, %lld at the worst view%s\n",
                paths[k]->name.c_str(), paced[k][1].rate / 1e6, cap10[k] / 1e6, lost10Full[k], paced[k][1].lost,
                paced[k][1].worstLost, paced[k][1].complete ? "" : ", INCOMPLETE");
  }
  std::printf("ten views on a flood, one stalled %d s:\n", stallSecs);
  for (int k = 0; k < 2; k++) {
    const Stall& s = st[k];
    std::printf("  %-8s terminal %.1f MB/s all reading, %.1f MB/s one stalled (ratio %.2f); slowest other view "
                "%.1f vs %.1f MB/s (ratio %.2f); stalled view's largest seq jump %llu (others' %llu)\n",
                paths[k]->name.c_str(), s.termAll / 1e6, s.termStalled / 1e6, s.termStalled / s.termAll, s.viewStalled / 1e6,
                s.viewAll / 1e6, s.viewStalled / s.viewAll, s.stalledJump, s.othersJump);
  }
  return 0;
}
