// Host-backed terminals against the real host served in this process.
#include "holdfast/backend.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <future>
#include <thread>

#include "holdfast/host.h"
#include "holdfast/host_testing.h"
#include "pty/input.h"

using namespace tolvane;
using namespace std::chrono_literals;
using holdfast::testing::eventually;
using holdfast::testing::shellConfig;

namespace {

// The host in this process starts terminals with $SHELL: pin it, so every run tests the same
// shell. Set before any test starts a thread.
const bool shellIsBash = (::setenv("SHELL", "/bin/bash", 1), true);

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override { start(0); }
  void start(std::int64_t ringCap) {
    char tmpl[] = "/tmp/hfb-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/h.sock";
    holdfast::Options opts;
    opts.Version = "dev";
    opts.RingCap = ringCap;
    host_ = std::make_unique<holdfast::Host>(opts);
    auto l = holdfast::Listen(path_, io_.get_executor());
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(*l);
    served_ = false;
    auto serve = [this]() -> boost::asio::awaitable<void> {
      (void)co_await host_->Serve(*listener_);
      served_ = true;
    };
    boost::asio::co_spawn(io_, serve, boost::asio::detached);
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
    auto c = holdfast::Client::Dial(path_, "test");
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = *c;
    backend_ = holdfast::NewBackend(path_, client_);
  }
  void TearDown() override { stop(); }
  void stop() {
    if (!host_) return;
    backend_.reset();
    client_.reset();
    hostwire::Response list = host_->dispatch(holdfast::testing::request(1, "list"));
    for (auto& s : list.Sessions) (void)host_->dispatch(holdfast::testing::request(2, "kill", s.ID));
    host_->Shutdown();
    host_->closeListener();
    // The accept loop must have returned before the host goes: its frame refers to the host.
    EXPECT_TRUE(eventually([&] { return host_->conns() == 0 && served_.load(); }));
    io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    listener_.reset();
    host_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Reads until `want` has been seen, the end of output, or `limit`; the error text of the last
  // read in *end.
  static std::string readUntil(pty::Pty& p, const std::string& want, std::string* end = nullptr,
                               std::chrono::seconds limit = 10s) {
    holdfast::testing::PtyRead r = holdfast::testing::readPtyUntil(p, want, limit);
    if (r.timedOut) ADD_FAILURE() << "no " << want << " within " << limit.count() << " s";
    if (end && r.end) *end = *r.end;
    return r.got;
  }

  // Runs `command` as session `id` to its end with nobody reading, then adopts what the host kept.
  base::Result<pty::AdoptedPty> runThenAdopt(const std::string& id, const std::string& command) {
    auto p = backend_->Open(id, shellConfig(command));
    if (!p.ok()) return p.error();
    (void)(*p)->Close();
    EXPECT_TRUE(eventually([&] { return !alive(id); })) << id << " still runs";
    return backend_->Adopt(id);
  }

  bool alive(const std::string& id) {
    auto r = backend_->Running();
    if (!r) return false;
    for (auto& s : *r) {
      if (s.ID == id) return s.Alive;
    }
    return false;
  }

  std::string dir_, path_;
  std::unique_ptr<holdfast::Host> host_;
  boost::asio::io_context io_;
  std::unique_ptr<holdfast::Listener> listener_;
  std::vector<std::thread> threads_;
  std::shared_ptr<holdfast::Client> client_;
  std::shared_ptr<holdfast::Backend> backend_;
  std::atomic<bool> served_{false};
};

TEST_F(BackendTest, OutputPrintedBeforeTheAttachIsNotLost) {
  // Prints at once and exits: everything arrives as the replay behind the attach reply.
  auto p = backend_->Open("early", shellConfig("printf 'first-%s\\n' line; printf 'second-line\\n'"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  std::string end;
  std::string got = readUntil(**p, "", &end);
  EXPECT_NE(got.find("first-line"), std::string::npos) << got;
  EXPECT_NE(got.find("second-line"), std::string::npos) << got;
  EXPECT_EQ(end, "EOF");  // the host's end frame
  EXPECT_GT((*p)->Pid(), 0);
}

TEST_F(BackendTest, OneReadTakesEveryFrameAlreadyReceived) {
  // Forty small writes, each its own frame in the host. Once the host holds them all, they are on
  // their way to (or in) this side's socket: a few reads with room take all of them, rather than
  // one read per host frame, which is what keeps a fast terminal's frames few downstream.
  auto p = backend_->Open("frames", shellConfig("stty raw -echo; i=0; while [ $i -lt 40 ]; do i=$((i+1)); printf x; "
                                                "sleep 0.005; done; exec sleep 30"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE(eventually(
      [&] {
        auto list = client_->List();
        if (!list.ok()) return false;
        for (const auto& s : *list) {
          if (s.ID == "frames") return s.BytesRead == 40;
        }
        return false;
      },
      10s));
  std::vector<char> buf(65536);
  std::size_t got = 0;
  int reads = 0;
  while (got < 40) {
    auto n = (*p)->Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().text();
    EXPECT_EQ(std::count(buf.begin(), buf.begin() + static_cast<long>(*n), 'x'), static_cast<long>(*n));
    got += *n;
    reads++;
  }
  EXPECT_EQ(got, 40u);
  EXPECT_LE(reads, 3);
}

TEST_F(BackendTest, TypedBytesEchoAndResizeAndInterruptReachTheTerminal) {
  // Not `while read`: in sh an interrupted read fails, which would end the loop and the shell.
  auto p = backend_->Open("echo", shellConfig("stty -echo; trap 'echo got-int' INT; "
                                              "while :; do read l; echo \"line:$l\"; stty size; echo ready; done"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  ASSERT_TRUE((*p)->Resize(101, 33).ok());
  auto w = (*p)->Write("hello\n");
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(*w, 6u);
  // "ready" comes from the shell itself once stty has ended, so the interrupt finds the shell
  // waiting in read, not racing a child that is exiting.
  std::string got = readUntil(**p, "ready");
  EXPECT_NE(got.find("line:hello"), std::string::npos) << got;
  EXPECT_NE(got.find("33 101"), std::string::npos) << got;
  ASSERT_TRUE((*p)->Interrupt().ok());
  // A signal that lands after "ready" but before the shell blocks in read stays pending until
  // read returns; a line lets it return, so the trap runs in either case.
  ASSERT_TRUE((*p)->Write("after\n").ok());
  got = readUntil(**p, "got-int");
  EXPECT_NE(got.find("got-int"), std::string::npos) << got;
}

TEST_F(BackendTest, KeystrokesGoOutWithoutWaitingAndKeepTheirOrder) {
  auto p = backend_->Open("keys", shellConfig("stty -echo; echo ready; exec cat"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  readUntil(**p, "ready");
  std::string want;
  for (int i = 0; i < 300; i++) {
    std::string key = "k" + std::to_string(i) + "\n";
    want += "k" + std::to_string(i) + "\r\n";
    auto took = (*p)->TryWrite(key);
    ASSERT_TRUE(took.ok()) << took.error().text();
    EXPECT_EQ(*took, key.size());
  }
  std::string got = readUntil(**p, "k299\r\n");
  EXPECT_NE(got.find(want), std::string::npos) << got.substr(0, 200);
}

TEST_F(BackendTest, ARefusedKeystrokeIsReportedByTheNextWrite) {
  auto p = backend_->Open("stuck", shellConfig("stty raw -echo; echo ready; exec sleep 600"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  readUntil(**p, "ready");
  ASSERT_TRUE((*p)->TryWrite(std::string(64 * 1024, 'x')).ok());
  std::this_thread::sleep_for(pty::inputStallLimit + 100ms);
  // Refused by the host once its queue is stuck; the refusal comes back with a later write.
  ASSERT_TRUE((*p)->TryWrite("y").ok());
  std::string text;
  ASSERT_TRUE(eventually([&] {
    auto w = (*p)->TryWrite("z");
    if (w.ok()) return false;
    text = w.error().text();
    return true;
  }));
  EXPECT_EQ(text, "input queue is full: the program is not reading its input");
  auto w = (*p)->Write("w");
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(pty::isInputFull(w.error()));
}

TEST_F(BackendTest, CloseDetachesAndReleasesABlockedRead) {
  auto p = backend_->Open("quiet", shellConfig("sleep 60"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  int pid = (*p)->Pid();
  EXPECT_GT(pid, 0);
  auto reader = std::async(std::launch::async, [&] {
    char buf[64];
    auto n = (*p)->Read(buf);
    return n.ok() ? std::string("read data") : n.error().text();
  });
  EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);  // blocked: nothing printed
  ASSERT_TRUE((*p)->Close().ok());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reader.get(), "EOF");
  EXPECT_TRUE((*p)->Close().ok());  // twice is fine
  EXPECT_EQ((*p)->Pid(), pid);
  EXPECT_TRUE(alive("quiet"));
  // Adopted again, as a restarted service would: same process.
  auto a = backend_->Adopt("quiet");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->pty->Pid(), pid);
  EXPECT_TRUE(a->complete);
  EXPECT_EQ(a->replay, "");
  ASSERT_TRUE(backend_->Kill("quiet").ok());
  std::string end;
  readUntil(*a->pty, "", &end);
  EXPECT_EQ(end, "EOF");
}

TEST_F(BackendTest, AdoptingAFinishedSessionReplaysItThenEnds) {
  auto a = runThenAdopt("done", "printf 'all-of-it\\n'");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_TRUE(a->complete);
  EXPECT_NE(a->replay.find("all-of-it"), std::string::npos) << a->replay;
  std::string end;
  EXPECT_EQ(readUntil(*a->pty, "", &end), "");
  EXPECT_EQ(end, "EOF");
}

TEST_F(BackendTest, AdoptKeepsFramesAfterTheReplayForRead) {
  // Keeps printing while adopted: the replay ends at the announced frame, the rest is Read's.
  auto p = backend_->Open("busy", shellConfig("i=0; while [ $i -lt 400 ]; do i=$((i+1)); echo \"n$i\"; sleep 0.005; done"));
  ASSERT_TRUE(p.ok()) << p.error().text();
  (void)(*p)->Close();
  std::this_thread::sleep_for(300ms);
  auto a = backend_->Adopt("busy");
  ASSERT_TRUE(a.ok()) << a.error().text();
  // 400 starts of sleep take a few seconds, far more under the sanitizers.
  std::string all = a->replay + readUntil(*a->pty, "", nullptr, 30s);
  // Every line exactly once, in order.
  std::string want;
  for (int i = 1; i <= 400; i++) want += "n" + std::to_string(i) + "\r\n";
  EXPECT_EQ(all, want);
}

TEST_F(BackendTest, ErrorsCarryTheHostsText) {
  auto a = backend_->Adopt("nope");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().text(), "no such session: nope");
  base::Status k = backend_->Kill("nope");
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(), "no such session: nope");
  auto bad = backend_->Open("bad", [&] {
    auto c = shellConfig("true");
    c.WorkDir = "/no/such/dir";
    return c;
  }());
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("/no/such/dir"), std::string::npos) << bad.error().text();
  ASSERT_TRUE(backend_->Open("twice", shellConfig("sleep 30")).ok());
  auto twice = backend_->Open("twice", shellConfig("sleep 30"));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "session already exists");
}

TEST_F(BackendTest, RunningListsEverySessionWithItsSize) {
  auto p1 = backend_->Open("r1", shellConfig("sleep 30"));
  auto c2 = shellConfig("true");
  c2.Cols = 132;
  c2.Rows = 50;
  auto p2 = backend_->Open("r2", c2);
  ASSERT_TRUE(p1.ok() && p2.ok());
  ASSERT_TRUE(eventually([&] { return !alive("r2"); }));
  auto r = backend_->Running();
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  std::map<std::string, pty::Running> by;
  for (auto& x : *r) by[x.ID] = x;
  EXPECT_TRUE(by["r1"].Alive);
  EXPECT_EQ(by["r1"].PID, (*p1)->Pid());
  EXPECT_EQ(by["r1"].Cols, 80);
  EXPECT_FALSE(by["r2"].Alive);
  EXPECT_EQ(by["r2"].Cols, 132);
  EXPECT_EQ(by["r2"].Rows, 50);
}

// A host with a ring larger than one terminal read (reads take up to 64 KiB) but far smaller than
// what its terminal prints.
class SmallRingTest : public BackendTest {
 protected:
  static constexpr std::int64_t ringCap = 128 * 1024;
  void SetUp() override { start(ringCap); }
};

TEST_F(SmallRingTest, AdoptAfterTheRingOverflowedIsIncomplete) {
  auto a = runThenAdopt("flood", "i=0; while [ $i -lt 30000 ]; do i=$((i+1)); echo \"line-$i\"; done");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_FALSE(a->complete);
  EXPECT_EQ(a->replay.find("line-1\r\n"), std::string::npos);
  EXPECT_NE(a->replay.find("line-30000\r\n"), std::string::npos);
  EXPECT_LE(a->replay.size(), static_cast<std::size_t>(ringCap));
}

// A ring smaller than any frame keeps none: what an adopting service gets is empty and must not
// pass for the whole history.
class TinyRingTest : public BackendTest {
 protected:
  void SetUp() override { start(16); }
};

TEST_F(TinyRingTest, AdoptOfARingThatKeptNothingIsIncomplete) {
  auto a = runThenAdopt("gone", "echo 'more than sixteen bytes of output'");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->replay, "");
  EXPECT_FALSE(a->complete);
}

}  // namespace
