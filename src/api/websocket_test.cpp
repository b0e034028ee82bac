// The terminal WebSocket end to end inside one process: a real server with the API handler,
// real shells in pseudo-terminals, and a Beast WebSocket client.
#include "api/websocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "api/flow_window.h"
#include "api/guard.h"
#include "api/handler.h"
#include "base/uuid.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "server/server.h"
#include "store/sqlite.h"

namespace tolvane::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

const bool shellIsSh = (::setenv("SHELL", "/bin/sh", 1), true);

// --- pure pieces -----------------------------------------------------------------------------

TEST(WebSocketQuery, SizeAndLastSeq) {
  using O = std::optional<std::string_view>;
  struct SizeCase {
    O cols, rows;
    std::uint16_t wc, wr;
  };
  for (const auto& c : std::vector<SizeCase>{{"120", "40", 120, 40},
                                             {"1", "65535", 1, 65535},
                                             {"0", "40", 0, 0},
                                             {"65536", "40", 0, 0},
                                             {"120", std::nullopt, 0, 0},
                                             {"12a", "40", 0, 0},
                                             {"-5", "40", 0, 0},
                                             {"", "40", 0, 0},
                                             {"0000080", "24", 0, 0}}) {
    auto [cols, rows] = querySize(c.cols, c.rows);
    EXPECT_EQ(cols, c.wc) << c.cols.value_or("<none>") << "x" << c.rows.value_or("<none>");
    EXPECT_EQ(rows, c.wr) << c.cols.value_or("<none>") << "x" << c.rows.value_or("<none>");
  }
  struct SeqCase {
    O in;
    std::uint64_t want;
  };
  for (const auto& c : std::vector<SeqCase>{{std::nullopt, 0},
                                            {"", 0},
                                            {"17", 17},
                                            {"x", 0},
                                            {"17x", 0},
                                            {"-1", 0},
                                            {"18446744073709551615", UINT64_MAX},
                                            {"99999999999999999999999", UINT64_MAX}}) {
    EXPECT_EQ(parseLastSeq(c.in), c.want) << c.in.value_or("<none>");
  }
}

TEST(WebSocketMessages, ExactTexts) {
  EXPECT_EQ(primaryChangedMsg(""), R"({"type":"primary_changed","id":""})");
  EXPECT_EQ(primaryChangedMsg("ab-c"), R"({"type":"primary_changed","id":"ab-c"})");
  EXPECT_EQ(viewerMsg("i", "passive", "r1"), R"({"type":"viewer","id":"i","role":"passive","ring":"r1"})");
  EXPECT_EQ(startErrorMsg("no dir", "/x"), R"({"type":"error","data":"no dir","dir":"/x"})");
  EXPECT_EQ(startErrorMsg("no dir", ""), R"({"type":"error","data":"no dir"})");
  clientMsg m;
  m.Type = "resync_required";
  EXPECT_EQ(encodeClientMsg(m), R"({"type":"resync_required"})");
  pty::OutputFrame f{0x0102030405060708ull, pty::Bytes::copyOf("hi")};
  EXPECT_EQ(outputFrameBytes(f), std::string("\x01\x02\x03\x04\x05\x06\x07\x08hi", 10));
}

TEST(WebSocketMessages, ClientMessagesDecodeOrAreRefused) {
  auto m = decodeClientMsg(R"({"type":"resize","cols":100,"rows":30,"extra":[1]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, "resize");
  EXPECT_EQ(m->Cols, 100);
  EXPECT_EQ(m->Rows, 30);
  for (std::string_view bad :
       {"not json", R"({"type":"resize","cols":70000})", R"({"type":"resize","cols":"9"})", R"([1,2])", R"({"type":5})"}) {
    EXPECT_FALSE(decodeClientMsg(bad)) << bad;
  }
}

// --- the service side -------------------------------------------------------------------------

// One WebSocket client with deadlines on every operation.
class Client {
 public:
  struct Msg {
    bool text = false;
    std::string data;
    std::uint64_t seq() const {
      std::uint64_t s = 0;
      for (int i = 0; i < 8 && i < static_cast<int>(data.size()); i++) s = (s << 8) | static_cast<unsigned char>(data[i]);
      return s;
    }
    std::string payload() const { return data.size() >= 8 ? data.substr(8) : std::string(); }
    boost::json::value json() const { return boost::json::parse(data); }
    std::string type() const { return text ? std::string(json().as_object().at("type").as_string()) : ""; }
  };

  // Opens the WebSocket; false (with `status` set to the HTTP status) when refused.
  bool open(int port, const std::string& target, const std::string& origin = "") {
    tcp::resolver r(io_);
    error_code ec;
    beast::get_lowest_layer(ws_).socket().connect(*r.resolve("127.0.0.1", std::to_string(port)).begin(), ec);
    if (ec) return false;
    if (!origin.empty()) {
      ws_.set_option(websocket::stream_base::decorator(
          [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    }
    bool done = false;
    ws_.async_handshake(res_, "127.0.0.1:" + std::to_string(port), target, [&](error_code e) {
      ec = e;
      done = true;
    });
    if (!runUntil(done, 10s)) return false;
    status = res_.result_int();
    body = res_.body();
    return !ec;
  }

  // The next message, or nothing when the connection ended (closeCode then says how) or the
  // deadline passed (timedOut).
  std::optional<Msg> read(Clock::duration limit = 10s) {
    buf_.clear();
    bool done = false;
    error_code ec;
    ws_.async_read(buf_, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    if (!runUntil(done, limit)) {
      timedOut = true;
      return std::nullopt;
    }
    if (ec) {
      ended = true;
      closeCode = ws_.reason().code;
      closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
      return std::nullopt;
    }
    return Msg{ws_.got_text(), beast::buffers_to_string(buf_.data())};
  }

  bool write(std::string_view data, bool text) {
    ws_.text(text);
    bool done = false;
    error_code ec;
    ws_.async_write(asio::buffer(data.data(), data.size()), [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    return runUntil(done, 10s) && !ec;
  }
  // A ping; its pong is taken by the next reads.
  bool ping() {
    bool done = false;
    error_code ec;
    ws_.async_ping({}, [&](error_code e) {
      ec = e;
      done = true;
    });
    return runUntil(done, 10s) && !ec;
  }
  bool sendText(std::string_view s) { return write(s, true); }
  bool sendBinary(std::string_view s) { return write(s, false); }

  void close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](error_code) { done = true; });
    runUntil(done, 5s);
  }
  void drop() {
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Reads until a binary frame's payload holds `needle`; collects every message on the way.
  bool readUntilOutput(std::string_view needle, std::vector<Msg>& seen, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + limit;
    std::string out;
    while (Clock::now() < deadline) {
      auto m = read(deadline - Clock::now());
      if (!m) return false;
      seen.push_back(*m);
      if (!m->text) out += m->payload();
      if (out.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Reads text messages until one of `type`; binary frames are skipped.
  std::optional<Msg> readType(std::string_view type, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto m = read(deadline - Clock::now());
      if (!m) return std::nullopt;
      if (m->text && m->type() == type) return m;
    }
    return std::nullopt;
  }
  // Reads until the connection ends; true when it did before the deadline.
  bool readToEnd(std::vector<Msg>* seen = nullptr, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto m = read(deadline - Clock::now());
      if (!m) return ended;
      if (seen) seen->push_back(*m);
    }
    return false;
  }

  int status = 0;
  std::string body;
  bool ended = false;
  bool timedOut = false;
  int closeCode = 0;
  std::string closeReason;

 private:
  using tcp = asio::ip::tcp;
  bool runUntil(bool& done, Clock::duration limit) {
    auto deadline = Clock::now() + limit;
    io_.restart();
    while (!done && Clock::now() < deadline) io_.run_one_for(deadline - Clock::now());
    if (done) return true;
    // Abandon the operation: close the socket and let its handler run.
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    io_.restart();
    io_.run_for(1s);
    return false;
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_{io_};
  beast::flat_buffer buf_;
  websocket::response_type res_;
};

std::string payloads(const std::vector<Client::Msg>& ms) {
  std::string out;
  for (const auto& m : ms) {
    if (!m.text) out += m.payload();
  }
  return out;
}
std::vector<std::uint64_t> seqs(const std::vector<Client::Msg>& ms) {
  std::vector<std::uint64_t> out;
  for (const auto& m : ms) {
    if (!m.text) out.push_back(m.seq());
  }
  return out;
}
// Consecutive and starting at `first`.
bool consecutiveFrom(const std::vector<std::uint64_t>& s, std::uint64_t first) {
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] != first + i) return false;
  }
  return true;
}

class WebSocketTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/wst-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto st = store::NewSQLite(dir_ + "/t.db");
    ASSERT_TRUE(st.ok()) << st.error().text();
    store_ = std::shared_ptr<store::Store>(std::move(*st));
    manager_ = std::make_shared<pty::Manager>([] {
      return pty::EnvList{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm"};
    });
    server::Settings settings;
    settings.threads = 2;
    srv_ = server::New(nullptr, settings);
    auto bound = srv_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    port_ = std::atoi(bound->c_str() + bound->rfind(':') + 1);
    guard_ = NewGuard("tok", *bound);
    handler_ = New(store_, manager_, guard_);
    srv_->SetHandler(handler_->handler());
    serve_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  void TearDown() override {
    manager_->StopEverything();
    // Ended sessions close their views; let them finish before the server's threads go, so no
    // view is cut off in the middle of its close.
    auto deadline = Clock::now() + 10s;
    while (OpenWebSocketViews() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(OpenWebSocketViews(), 0) << "views still open after every session ended";
    (void)srv_->Shutdown(Clock::now() + 5s);
    if (serve_.valid()) {
      EXPECT_EQ(serve_.wait_for(10s), std::future_status::ready);
    }
    srv_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A live session running `command` in the test's directory.
  std::shared_ptr<pty::Session> live(const std::string& command, std::uint16_t cols = 80, std::uint16_t rows = 24) {
    std::string id = base::newUUID();
    auto s = manager_->Create(id, command, dir_, {}, cols, rows);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().text());
    return s.ok() ? *s : nullptr;
  }
  // A stored record with no live terminal.
  std::string stored(const std::string& command, const std::string& workDir, const std::string& snapshot = "") {
    store::Session rec;
    rec.ID = base::newUUID();
    rec.Command = command;
    rec.WorkDir = workDir;
    rec.Kind = "terminal";
    auto st = store_->CreateSession(rec);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
    if (!snapshot.empty()) {
      EXPECT_TRUE(store_->SetSessionSnapshot(rec.ID, snapshot).ok());
    }
    return rec.ID;
  }
  static std::string path(const std::string& id, const std::string& query = "") {
    return "/api/v1/sessions/" + id + "/ws" + (query.empty() ? "" : "?" + query);
  }
  // Opens a view of session `id` and takes its first message, which must be the viewer message.
  ::testing::AssertionResult attach(Client& c, const std::string& id) {
    if (!c.open(port_, path(id))) return ::testing::AssertionFailure() << "no view of " << id << ": " << c.status;
    auto first = c.read();
    if (!first) return ::testing::AssertionFailure() << "nothing after the upgrade";
    if (first->type() != "viewer") return ::testing::AssertionFailure() << "first message: " << first->type();
    return ::testing::AssertionSuccess();
  }
  // Waits until the session's ring holds a frame with `needle`.
  static bool waitOutput(pty::Session& s, std::string_view needle, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      std::string all;
      for (const auto& f : s.ReplayFrom(0).Frames) all += f.Data.view();
      if (all.find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  static std::uint64_t newest(pty::Session& s) { return s.ReplayFrom(0).Newest; }

  std::string dir_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<pty::Manager> manager_;
  std::shared_ptr<Guard> guard_;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<server::Server> srv_;
  std::future<base::Status> serve_;
  int port_ = 0;
};

TEST_F(WebSocketTest, FreshViewGetsViewerThenReplayThenLiveEchoWithoutGapsOrDuplicates) {
  auto s = live("printf 'first-line\\n'; exec cat");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitOutput(*s, "first-line"));
  Client c;
  ASSERT_TRUE(c.open(port_, path(s->ID, "last_seq=0")));
  auto viewer = c.read();
  ASSERT_TRUE(viewer && viewer->text);
  auto v = viewer->json().as_object();
  EXPECT_EQ(v.at("type"), "viewer");
  EXPECT_EQ(v.at("role"), "primary");
  EXPECT_EQ(v.at("id").as_string().size(), 36u);
  EXPECT_EQ(v.at("ring"), s->RingID().c_str());
  EXPECT_TRUE(s->IsPrimary(std::string(v.at("id").as_string())));

  std::vector<Client::Msg> seen;
  ASSERT_TRUE(c.readUntilOutput("first-line", seen));
  ASSERT_TRUE(c.sendBinary("typed-by-view\n"));
  ASSERT_TRUE(c.readUntilOutput("typed-by-view", seen));
  for (const auto& m : seen) EXPECT_FALSE(m.text) << m.data;
  EXPECT_TRUE(consecutiveFrom(seqs(seen), 1)) << ::testing::PrintToString(seqs(seen));
}

TEST_F(WebSocketTest, ReconnectReplaysAccordingToLastSeqAndRing) {
  // Each mark is printed only after the one before it is in the ring: three frames at least.
  auto s = live("printf 'mark-a\\n'; read x; printf 'mark-b\\n'; read x; printf 'mark-c\\n'; exec cat");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitOutput(*s, "mark-a"));
  ASSERT_TRUE(s->Write("\n").ok());
  ASSERT_TRUE(waitOutput(*s, "mark-b"));
  ASSERT_TRUE(s->Write("\n").ok());
  ASSERT_TRUE(waitOutput(*s, "mark-c"));
  const std::uint64_t n = newest(*s);
  ASSERT_GE(n, 3u);
  const std::string ring = s->RingID();
  struct Case {
    std::string name, query;
    bool resync;
    std::uint64_t firstSeq;  // 0: no replay expected
  };
  for (const Case& tc : std::vector<Case>{
           {"fresh", "", false, 1},
           {"one behind", "last_seq=" + std::to_string(n - 1), false, n},
           {"up to date", "last_seq=" + std::to_string(n), false, 0},
           {"same ring", "last_seq=" + std::to_string(n - 1) + "&ring=" + ring, false, n},
           {"past the newest: an earlier ring", "last_seq=" + std::to_string(n + 5), true, 1},
           {"largest number", "last_seq=99999999999999999999999", true, 1},
           {"another ring", "last_seq=" + std::to_string(n) + "&ring=0123", true, 1},
           {"another ring from 0", "ring=0123", true, 1},
           {"garbage last_seq", "last_seq=abc", false, 1},
       }) {
    SCOPED_TRACE(tc.name);
    Client c;
    ASSERT_TRUE(c.open(port_, path(s->ID, tc.query)));
    auto viewer = c.read();
    ASSERT_TRUE(viewer && viewer->type() == "viewer");
    std::vector<Client::Msg> got;
    // The replay is everything the ring held; read until the newest frame, or briefly for none.
    if (tc.firstSeq == 0) {
      // No output may come. The previous case's view leaving can still be announced here
      // ("primary_changed"), since its connection ends on the server after this one begins.
      auto until = Clock::now() + 500ms;
      while (Clock::now() < until) {
        auto m = c.read(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
        if (!m) break;
        EXPECT_TRUE(m->text && m->type() == "primary_changed") << "unexpected " << m->data;
      }
      continue;
    }
    while (got.empty() || got.back().text || got.back().seq() < n) {
      auto m = c.read();
      ASSERT_TRUE(m);
      got.push_back(*m);
    }
    const bool sawResync = got.front().text && got.front().type() == "resync_required";
    EXPECT_EQ(sawResync, tc.resync);
    if (sawResync) got.erase(got.begin());
    EXPECT_TRUE(consecutiveFrom(seqs(got), tc.firstSeq)) << ::testing::PrintToString(seqs(got));
    c.close();
  }
}

TEST_F(WebSocketTest, ViewBehindTheOldestFrameIsToldToResync) {
  // More than the ring's budget, in 4 KiB reads: the first frames are evicted.
  auto s = live("head -c 1500000 /dev/zero | tr '\\0' x; printf 'END-OF-FLOOD\\n'; exec cat");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitOutput(*s, "END-OF-FLOOD", 20s));
  const std::uint64_t oldest = s->ReplayFrom(0).Frames.front().Seq;
  ASSERT_GT(oldest, 2u);
  struct Case {
    std::uint64_t last;
    bool resync;
    std::uint64_t first;
  };
  for (const Case& tc : std::vector<Case>{{1, true, oldest}, {oldest - 2, true, oldest}, {oldest - 1, false, oldest}}) {
    SCOPED_TRACE(tc.last);
    Client c;
    ASSERT_TRUE(c.open(port_, path(s->ID, "last_seq=" + std::to_string(tc.last))));
    ASSERT_EQ(c.read()->type(), "viewer");
    auto m = c.read();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->text && m->type() == "resync_required", tc.resync);
    if (tc.resync) m = c.read();
    ASSERT_TRUE(m && !m->text);
    EXPECT_EQ(m->seq(), tc.first);
    c.close();
  }
}

TEST_F(WebSocketTest, RolesResizeFocusClaimAndDepartures) {
  auto s = live("exec cat", 80, 24);
  ASSERT_TRUE(s);
  Client a, b;
  ASSERT_TRUE(a.open(port_, path(s->ID)));
  auto va = a.read();
  ASSERT_TRUE(va);
  ASSERT_TRUE(b.open(port_, path(s->ID)));
  auto vb = b.read();
  ASSERT_TRUE(vb);
  EXPECT_EQ(va->json().at("role"), "primary");
  EXPECT_EQ(vb->json().at("role"), "passive");
  const std::string idB(vb->json().at("id").as_string());

  auto waitSize = [&](std::uint16_t c, std::uint16_t r) {
    for (int i = 0; i < 200 && s->Size() != std::make_pair(c, r); i++) std::this_thread::sleep_for(10ms);
    return s->Size() == std::make_pair(c, r);
  };
  // A passive view's resize does nothing; its typed bytes reach the terminal.
  ASSERT_TRUE(b.sendText(R"({"type":"resize","cols":101,"rows":31})"));
  ASSERT_TRUE(b.sendBinary("from-passive\n"));
  std::vector<Client::Msg> seen;
  ASSERT_TRUE(a.readUntilOutput("from-passive", seen));
  EXPECT_EQ(s->Size(), std::make_pair(std::uint16_t(80), std::uint16_t(24)));
  // A primary's resize applies.
  ASSERT_TRUE(a.sendText(R"({"type":"resize","cols":90,"rows":30})"));
  EXPECT_TRUE(waitSize(90, 30));

  ASSERT_TRUE(b.sendText(R"({"type":"focus_claim"})"));
  for (Client* c : {&a, &b}) {
    auto m = c->readType("primary_changed");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->json().at("id"), idB.c_str());
  }
  EXPECT_TRUE(s->IsPrimary(idB));
  ASSERT_TRUE(a.sendText(R"({"type":"resize","cols":70,"rows":20})"));
  ASSERT_TRUE(b.sendText(R"({"type":"resize","cols":100,"rows":40})"));
  EXPECT_TRUE(waitSize(100, 40));
  EXPECT_EQ(s->Size(), std::make_pair(std::uint16_t(100), std::uint16_t(40)));

  // A passive view leaving still tells the others; the primary keeps its claim.
  a.close();
  auto m = b.readType("primary_changed");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->json().at("id"), "");
  EXPECT_TRUE(s->IsPrimary(idB));
  // A dropped primary view gives the claim up.
  b.drop();
  for (int i = 0; i < 200 && s->HasPrimary(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(s->HasPrimary());
}

TEST_F(WebSocketTest, StoredSessionRestartsOnceWithItsSnapshotFirst) {
  std::string id = stored("exec cat", dir_, "saved-screen-text");
  // Two views at once must start one terminal and see the snapshot once.
  Client a, b;
  auto fa = std::async(std::launch::async, [&] { return a.open(port_, path(id, "cols=100&rows=30")); });
  auto fb = std::async(std::launch::async, [&] { return b.open(port_, path(id, "cols=100&rows=30")); });
  ASSERT_TRUE(fa.get());
  ASSERT_TRUE(fb.get());
  auto s = manager_->Get(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Size(), std::make_pair(std::uint16_t(100), std::uint16_t(30)));
  Client c;
  ASSERT_TRUE(attach(c, id));
  auto first = c.read();
  ASSERT_TRUE(first && !first->text);
  EXPECT_EQ(first->seq(), 1u);
  EXPECT_NE(first->payload().find("saved-screen-text"), std::string::npos) << first->payload();
  std::string all;
  for (const auto& f : s->ReplayFrom(0).Frames) all += f.Data.view();
  EXPECT_EQ(all.find("saved-screen-text"), all.rfind("saved-screen-text")) << "snapshot restored twice";
  auto rec = store_->GetSession(id);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->PID, s->PID());
}

TEST_F(WebSocketTest, FailedRestartSendsTheErrorAndCloses) {
  std::string gone = dir_ + "/removed";
  fs::create_directory(gone);
  std::string id = stored("exec cat", gone);
  fs::remove(gone);
  Client c;
  ASSERT_TRUE(c.open(port_, path(id)));
  auto m = c.read();
  ASSERT_TRUE(m && m->text);
  auto o = m->json().as_object();
  EXPECT_EQ(o.at("type"), "error");
  EXPECT_FALSE(o.at("data").as_string().empty());
  EXPECT_EQ(o.at("dir"), gone.c_str());
  EXPECT_TRUE(c.readToEnd());
  EXPECT_EQ(c.closeCode, 1000);
  EXPECT_EQ(c.closeReason, "session start failed");
  EXPECT_FALSE(manager_->Get(id));
}

TEST_F(WebSocketTest, BrowserSessionIsRefusedAndStartsNothing) {
  store::Session rec;
  rec.ID = base::newUUID();
  rec.Kind = "browser";
  rec.URL = "https://example.com/";
  ASSERT_TRUE(store_->CreateSession(rec).ok());
  Client c;
  ASSERT_TRUE(c.open(port_, path(rec.ID, "cols=100&rows=30")));
  auto m = c.read();
  ASSERT_TRUE(m && m->text);
  EXPECT_EQ(m->data, R"({"type":"error","data":"a browser session has no terminal"})");
  EXPECT_TRUE(c.readToEnd());
  EXPECT_EQ(c.closeCode, 1000);
  EXPECT_EQ(c.closeReason, "session start failed");
  EXPECT_FALSE(manager_->Get(rec.ID));
  auto after = store_->GetSession(rec.ID);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->PID, 0);
}

TEST_F(WebSocketTest, SessionEndsCloseViewsWithTheirCodes) {
  struct Case {
    std::string name;
    std::function<void(WebSocketTest&, pty::Session&)> end;
    bool exitMsg;
    int code;
    std::string reason;
  };
  for (const Case& tc : std::vector<Case>{
           {"delete", [](WebSocketTest&t, pty::Session&s) { t.manager_->Destroy(s.ID); }, true, 1000, "session exited"},
           {"process exit", [](WebSocketTest&, pty::Session&s) { (void)s.Write("exit-now\n"); }, true, 1000,
            "session exited"},
           {"stop all", [](WebSocketTest&t, pty::Session&) { t.manager_->StopEverything(); }, false, 1001,
            "service stopping"},
           {"service shutdown", [](WebSocketTest&t, pty::Session&) { t.manager_->DestroyAll(); }, false, 1001,
            "service stopping"},
       }) {
    SCOPED_TRACE(tc.name);
    auto s = live("read line; exit 0");
    ASSERT_TRUE(s);
    Client a, b;
    ASSERT_TRUE(attach(a, s->ID));
    ASSERT_TRUE(attach(b, s->ID));
    tc.end(*this, *s);
    for (Client* c : {&a, &b}) {
      std::vector<Client::Msg> seen;
      ASSERT_TRUE(c->readToEnd(&seen));
      bool sawExit = false;
      for (const auto& m : seen) sawExit |= m.text && m.type() == "exit";
      EXPECT_EQ(sawExit, tc.exitMsg);
      EXPECT_EQ(c->closeCode, tc.code);
      EXPECT_EQ(c->closeReason, tc.reason);
    }
  }
}

TEST_F(WebSocketTest, EndedSessionStillListedReplaysThenExits) {
  auto s = live("printf 'last-words\\n'");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Done().waitFor(10s));
  Client c;
  ASSERT_TRUE(c.open(port_, path(s->ID)));
  std::vector<Client::Msg> seen;
  ASSERT_TRUE(c.readToEnd(&seen));
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen.front().type(), "viewer");
  EXPECT_NE(payloads(seen).find("last-words"), std::string::npos);
  EXPECT_EQ(seen.back().type(), "exit");
  EXPECT_EQ(c.closeCode, 1000);
  EXPECT_EQ(manager_->Get(s->ID), s) << "the terminal must not be started again";
}

TEST_F(WebSocketTest, RefusalsBeforeTheUpgrade) {
  auto s = live("exec cat");
  ASSERT_TRUE(s);
  {
    Client c;
    EXPECT_FALSE(c.open(port_, path(s->ID), "http://evil.example:1234"));
    EXPECT_EQ(c.status, 403);
    EXPECT_EQ(c.body, "forbidden\n");
    EXPECT_FALSE(s->HasPrimary());
  }
  {
    Client c;
    EXPECT_FALSE(c.open(port_, path("no-such-session")));
    EXPECT_EQ(c.status, 404);
    EXPECT_EQ(c.body, "session not found\n");
  }
  {
    Client c;  // the service's own origin is fine
    ASSERT_TRUE(c.open(port_, path(s->ID), "http://127.0.0.1:" + std::to_string(port_)));
    EXPECT_EQ(c.read()->type(), "viewer");
  }
}

TEST_F(WebSocketTest, OversizedMessageClosesWith1009AndOthersCarryOn) {
  // Raw mode: a 32 KiB line without a newline would overflow the line discipline's 4 KiB line
  // buffer, and under load the kernel then stops echoing that terminal altogether.
  auto s = live("stty raw -echo; printf 'raw-ready\\n'; exec cat");
  ASSERT_TRUE(s);
  ASSERT_TRUE(waitOutput(*s, "raw-ready"));
  Client big, other;
  ASSERT_TRUE(attach(big, s->ID));
  ASSERT_TRUE(attach(other, s->ID));
  ASSERT_TRUE(big.sendBinary(std::string(32768, 'k')));  // at the limit: accepted
  ASSERT_TRUE(big.sendBinary(std::string(32769, 'k')));
  std::vector<Client::Msg> seen;
  EXPECT_TRUE(big.readToEnd(&seen));
  EXPECT_EQ(big.closeCode, 1009);
  ASSERT_TRUE(other.sendBinary("still-here\n"));
  std::vector<Client::Msg> after;
  ASSERT_TRUE(other.readUntilOutput("still-here", after));
  // Everything of the accepted message reached the terminal, and nothing of the refused one.
  std::string out = payloads(after);
  EXPECT_EQ(std::count(out.begin(), out.end(), 'k'), 32768);
}

// A view under flow control: it acknowledges when told to, and checks on every frame that what it
// has received beyond its last acknowledgement never exceeds the window.
struct AckingView {
  Client c;
  std::uint64_t lastSeq = 0;
  std::size_t unacked = 0, maxUnacked = 0;
  std::string out;                   // every payload, in order
  std::vector<std::uint64_t> got;    // every frame's number, in order
  std::vector<std::size_t> resyncs;  // where in `got` each "resync_required" came

  bool ack() {
    unacked = 0;
    return c.sendText(R"({"type":"ack","seq":)" + std::to_string(lastSeq) + "}");
  }
  // Acknowledges, and waits until the service has read it: its reader answers messages in order,
  // and a focus claim comes back to this view.
  bool ackSettled() { return ack() && c.sendText(R"({"type":"focus_claim"})") && readUntilText("primary_changed"); }
  // One message; false when the connection ended or the deadline passed.
  bool next(std::optional<Client::Msg>& m, Clock::duration limit) {
    m = c.read(limit);
    if (!m) return false;
    if (m->text) {
      // Starting over, a view drops what it holds: the window starts afresh too.
      if (m->type() == "resync_required") {
        resyncs.push_back(got.size());
        unacked = 0;
      }
      return true;
    }
    lastSeq = m->seq();
    got.push_back(lastSeq);
    out += m->payload();
    unacked += m->payload().size();
    maxUnacked = std::max(maxUnacked, unacked);
    return true;
  }
  // Reads until the output holds `needle` (searched from `from` on), acknowledging every frame.
  bool readAcking(std::string_view needle, std::size_t from, Clock::duration limit = 30s) {
    auto deadline = Clock::now() + limit;
    std::optional<Client::Msg> m;
    while (Clock::now() < deadline && next(m, deadline - Clock::now())) {
      if (m->text) continue;
      if (!ack()) return false;
      if (out.find(needle, from) != std::string::npos) return true;
    }
    return false;
  }
  // Reads, without acknowledging, until a text message of `type`.
  bool readUntilText(std::string_view type, Clock::duration limit = 10s) {
    auto deadline = Clock::now() + limit;
    std::optional<Client::Msg> m;
    while (Clock::now() < deadline && next(m, deadline - Clock::now())) {
      if (m->text && m->type() == type) return true;
    }
    return false;
  }
};

TEST_F(WebSocketTest, AckingViewThatKeepsUpSeesEveryFrameInOrder) {
  // Less than the ring holds and more than the window: the view is held back now and then and
  // continues from the ring, and still misses nothing.
  auto s = live("read x; seq 1 100000; printf 'SEQ-DONE\\n'; exec cat");
  ASSERT_TRUE(s);
  AckingView v;
  ASSERT_TRUE(attach(v.c, s->ID));
  ASSERT_TRUE(v.ackSettled());
  ASSERT_TRUE(s->Write("\n").ok());
  ASSERT_TRUE(v.readAcking("SEQ-DONE", 0));
  std::string want;
  for (int i = 1; i <= 100000; i++) want += std::to_string(i) + "\r\n";
  const std::size_t at = v.out.find("1\r\n2\r\n3\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(v.out.substr(at, want.size()), want);
  EXPECT_TRUE(v.resyncs.empty());
  ASSERT_FALSE(v.got.empty());
  EXPECT_TRUE(consecutiveFrom(v.got, v.got.front())) << ::testing::PrintToString(v.got);
  EXPECT_LE(v.maxUnacked, flowWindowBytes);
}

TEST_F(WebSocketTest, ViewThatStopsAckingGetsOneWindowThenContinuesFromTheRing) {
  // Phase 1 outruns the ring (1 MiB), phase 2 fits in it; each waits for a line first.
  auto s = live("read x; head -c 2000000 /dev/zero | tr '\\0' y; printf 'ONE-DONE\\n'; "
                "read x; head -c 600000 /dev/zero | tr '\\0' z; printf 'TWO-DONE\\n'; exec cat");
  ASSERT_TRUE(s);
  AckingView slow;
  Client other;  // never acknowledges: sent everything, as before
  ASSERT_TRUE(attach(slow.c, s->ID));
  ASSERT_TRUE(slow.ackSettled());
  ASSERT_TRUE(attach(other, s->ID));
  std::vector<Client::Msg> all;

  struct Phase {
    std::string done;
    std::size_t bytes;
    char fill;
    bool resync;  // the held-back frames were gone from the ring by the time the view acked
  };
  for (const Phase& p : std::vector<Phase>{{"ONE-DONE", 2000000, 'y', true}, {"TWO-DONE", 600000, 'z', false}}) {
    SCOPED_TRACE(p.done);
    const std::size_t outBefore = slow.out.size(), gotBefore = slow.got.size(), resyncsBefore = slow.resyncs.size();
    ASSERT_TRUE(s->Write("\n").ok());
    // The terminal finishes and the other view sees all of it while the slow view acknowledges
    // nothing.
    ASSERT_TRUE(other.readUntilOutput(p.done, all, 30s));
    ASSERT_TRUE(waitOutput(*s, p.done));
    // Everything already sent to the slow view comes before this control message: one window.
    ASSERT_TRUE(other.sendText(R"({"type":"focus_claim"})"));
    ASSERT_TRUE(slow.readUntilText("primary_changed"));
    EXPECT_EQ(slow.out.find(p.done, outBefore), std::string::npos);
    EXPECT_LE(slow.out.size() - outBefore, flowWindowBytes);
    // Acknowledging lets it continue from the ring (or from the newest output, when it fell out).
    ASSERT_TRUE(slow.ack());
    ASSERT_TRUE(slow.readAcking(p.done, outBefore));
    EXPECT_EQ(slow.resyncs.size() - resyncsBefore, p.resync ? 1u : 0u);
    std::vector<std::uint64_t> since(
        slow.got.begin() + static_cast<std::ptrdiff_t>(p.resync ? slow.resyncs.back() : gotBefore), slow.got.end());
    ASSERT_FALSE(since.empty());
    EXPECT_TRUE(consecutiveFrom(since, since.front())) << ::testing::PrintToString(since);
    std::string phaseOut = slow.out.substr(outBefore);
    const auto fills = static_cast<std::size_t>(std::count(phaseOut.begin(), phaseOut.end(), p.fill));
    if (p.resync) {
      EXPECT_LT(fills, p.bytes);
    } else {
      EXPECT_EQ(fills, p.bytes);
    }
  }
  EXPECT_LE(slow.maxUnacked, flowWindowBytes);
  // The view that never acknowledged got every frame.
  EXPECT_TRUE(consecutiveFrom(seqs(all), seqs(all).front()));
  const std::string otherOut = payloads(all);
  EXPECT_EQ(std::count(otherOut.begin(), otherOut.end(), 'y'), 2000000);
  EXPECT_EQ(std::count(otherOut.begin(), otherOut.end(), 'z'), 600000);
}

TEST_F(WebSocketTest, SmallAndLargeFramesStayWholeAndInOrderBesidePongs) {
  // Lines at a shell's pace (small frames, sent straight from the read thread to idle views) with
  // large chunks among them (queued), while one view pings before every read, so the stream's own
  // pongs go out between them, and the other acknowledges.
  auto s = live("read x; i=0; while [ $i -lt 1500 ]; do i=$((i+1)); echo \"line $i\"; "
                "if [ $((i % 300)) = 0 ]; then head -c 40000 /dev/zero | tr '\\0' b; echo; fi; done; "
                "printf 'MIX-DONE\\n'; exec cat");
  ASSERT_TRUE(s);
  Client pinging;
  AckingView acking;
  ASSERT_TRUE(attach(pinging, s->ID));
  ASSERT_TRUE(attach(acking.c, s->ID));
  ASSERT_TRUE(acking.ackSettled());
  ASSERT_TRUE(s->Write("\n").ok());
  std::vector<Client::Msg> seen;
  std::string pingOut;
  auto deadline = Clock::now() + 60s;
  while (pingOut.find("MIX-DONE") == std::string::npos && Clock::now() < deadline) {
    ASSERT_TRUE(pinging.ping());
    auto m = pinging.read(deadline - Clock::now());
    ASSERT_TRUE(m) << "connection ended or timed out";
    seen.push_back(*m);
    if (!m->text) pingOut += m->payload();
  }
  ASSERT_TRUE(acking.readAcking("MIX-DONE", 0, 60s));

  std::string want;
  for (int i = 1; i <= 1500; i++) {
    want += "line " + std::to_string(i) + "\r\n";
    if (i % 300 == 0) want += std::string(40000, 'b') + "\r\n";
  }
  want += "MIX-DONE\r\n";
  for (const std::string* out : {&pingOut, &acking.out}) {
    const std::size_t at = out->find("line 1\r\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(out->compare(at, want.size(), want) == 0) << "output differs";
  }
  ASSERT_FALSE(seqs(seen).empty());
  EXPECT_TRUE(consecutiveFrom(seqs(seen), seqs(seen).front()));
  EXPECT_TRUE(consecutiveFrom(acking.got, acking.got.front()));
  EXPECT_TRUE(acking.resyncs.empty());
}

TEST_F(WebSocketTest, StalledViewLosesOldFramesWithoutSlowingOthers) {
#if defined(__SANITIZE_THREAD__)
  // A test of throughput and back-pressure, not of races: under ThreadSanitizer the instrumented
  // service moves the flood too slowly for its deadlines. The normal and ASan builds run it.
  GTEST_SKIP() << "throughput test; not run under ThreadSanitizer";
#endif
  // A flood that outruns any queue: the stalled view's socket buffers, its send queue and its
  // fanout queue fill, and from then on it must lose frames, not hold anybody up.
  auto s = live("exec cat");
  ASSERT_TRUE(s);
  Client stalled, reader;
  ASSERT_TRUE(attach(stalled, s->ID));
  ASSERT_TRUE(attach(reader, s->ID));
  auto flood = live("i=0; while [ $i -lt 30 ]; do head -c 1000000 /dev/zero | tr '\\0' y; i=$((i+1)); done; "
                    "printf 'FLOOD-DONE\\n'; exec cat");
  ASSERT_TRUE(flood);
  Client fs1, fs2;
  ASSERT_TRUE(attach(fs1, flood->ID));
  ASSERT_TRUE(attach(fs2, flood->ID));
  // fs1 never reads while the flood runs; fs2 reads everything.
  std::vector<Client::Msg> seen;
  auto start = Clock::now();
  ASSERT_TRUE(fs2.readUntilOutput("FLOOD-DONE", seen, 60s));
  auto took = Clock::now() - start;
  std::vector<std::uint64_t> got = seqs(seen);
  // The terminal finished and the reading view kept up while one view slept.
  ASSERT_TRUE(waitOutput(*flood, "FLOOD-DONE", 5s));
  EXPECT_LT(took, 60s);
  // The unrelated session's views are untouched.
  ASSERT_TRUE(reader.sendBinary("other-session\n"));
  std::vector<Client::Msg> other;
  EXPECT_TRUE(reader.readUntilOutput("other-session", other, 5s));
  // The stalled view wakes up to a jump in sequence numbers.
  std::vector<Client::Msg> late;
  ASSERT_TRUE(fs1.readUntilOutput("FLOOD-DONE", late, 30s));
  std::vector<std::uint64_t> ls = seqs(late);
  bool jumped = false;
  for (std::size_t i = 1; i < ls.size(); i++) {
    ASSERT_GT(ls[i], ls[i - 1]);
    jumped |= ls[i] != ls[i - 1] + 1;
  }
  EXPECT_TRUE(jumped);
}

}  // namespace
}  // namespace tolvane::api
