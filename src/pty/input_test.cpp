// The input queue in front of a terminal: order, bounds, and a terminal that does not read.
#include "pty/input.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "pty/localpty.h"

using namespace tolvane;
using namespace tolvane::pty;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A terminal that takes `room` bytes and then no more until the test makes room, as a program
// that stops reading does. Write waits for room (or Close); TryWrite takes what fits.
class GatedPty final : public Pty {
 public:
  explicit GatedPty(std::size_t room) : room_(room) {}

  void makeRoom(std::size_t n) {
    std::lock_guard l(mu_);
    room_ += n;
    cv_.notify_all();
  }
  void failWrites() {
    std::lock_guard l(mu_);
    failing_ = true;
    cv_.notify_all();
  }
  std::string taken() {
    std::lock_guard l(mu_);
    return taken_;
  }
  // When the first byte of `s` was taken, for timing checks.
  Clock::time_point takenAt(char c) {
    std::lock_guard l(mu_);
    auto it = firstSeen_.find(c);
    return it == firstSeen_.end() ? Clock::time_point{} : it->second;
  }
  bool waitTaken(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, within, [&] { return taken_.size() >= n; });
  }

  base::Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Status Interrupt() override { return {}; }
  int Pid() override { return 1; }
  base::Result<std::size_t> Read(std::span<char>) override { return base::Error::of(ErrClosed); }
  base::Status Resize(std::uint16_t, std::uint16_t) override { return {}; }
  base::Result<std::size_t> Write(std::string_view data) override {
    std::unique_lock l(mu_);
    std::size_t done = 0;
    while (done < data.size()) {
      cv_.wait(l, [&] { return closed_ || failing_ || room_ > 0; });
      if (closed_) return base::Error::of(ErrClosed);
      if (failing_) return base::Error("write: input/output error");
      done += takeLocked(data.substr(done));
    }
    return done;
  }
  base::Result<std::size_t> TryWrite(std::string_view data) override {
    std::lock_guard l(mu_);
    if (closed_) return base::Error::of(ErrClosed);
    if (failing_) return base::Error("write: input/output error");
    return takeLocked(data);
  }

 private:
  std::size_t takeLocked(std::string_view data) {
    std::size_t n = std::min(room_, data.size());
    for (char c : data.substr(0, n)) firstSeen_.try_emplace(c, Clock::now());
    taken_.append(data.substr(0, n));
    room_ -= n;
    cv_.notify_all();
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t room_;
  bool closed_ = false;
  bool failing_ = false;
  std::string taken_;
  std::map<char, Clock::time_point> firstSeen_;
};

// The outcome of one queued unit, for waiting on it.
struct Outcome {
  std::promise<base::Status> p;
  std::future<base::Status> f = p.get_future();
  InputQueue::Done done() {
    return [this](base::Status st) { p.set_value(std::move(st)); };
  }
  bool ready(std::chrono::milliseconds within) { return f.wait_for(within) == std::future_status::ready; }
};

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; i++) s += std::to_string(i) + ",";
  return s;
}

}  // namespace

TEST(InputQueue, KeepsTheOrderOfEverySendWhateverTheTerminalTakesAtOnce) {
  // How many bytes the terminal takes before it stops reading for a while.
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}, std::size_t{1} << 20}) {
    auto fake = std::make_shared<GatedPty>(room);
    auto q = NewInputQueue(fake, 1 << 20, 60s);
    std::string want;
    for (int i = 0; i < 200; i++) {
      std::string piece = numbered(i * 10, i * 10 + (i % 7));
      want += piece;
      ASSERT_TRUE(q->Send(piece).ok()) << "room " << room << ", send " << i;
    }
    fake->makeRoom(want.size());
    ASSERT_TRUE(fake->waitTaken(want.size(), 10s)) << "room " << room;
    EXPECT_EQ(fake->taken(), want) << "room " << room;
    q->Close();
  }
}

TEST(InputQueue, ATerminalThatDoesNotReadNeverMakesTheSenderWait) {
  auto fake = std::make_shared<GatedPty>(100);
  auto q = NewInputQueue(fake, 256 * 1024, 300ms);
  const auto began = Clock::now();
  ASSERT_TRUE(q->Send(std::string(64 * 1024, 'a')).ok());
  EXPECT_LT(Clock::now() - began, 200ms);
  // One slice waits at the terminal's door; the rest is queued.
  const std::size_t queued = 64u * 1024 - 100 - inputSlice;
  for (auto deadline = Clock::now() + 5s; q->Queued() != queued && Clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(q->Queued(), queued);

  // Beyond the bound: refused at once, and nothing of it is queued.
  auto full = q->Send(std::string(200 * 1024, 'b'));
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(full.error().is(ErrInputFull));
  EXPECT_EQ(full.error().text(), "input queue is full: the program is not reading its input");

  // Within the bound but behind writes that have not moved for the stall limit: refused too, so
  // retries cannot pile up behind a program that does not read.
  ASSERT_TRUE(q->Send("c").ok());
  std::this_thread::sleep_for(350ms);
  auto stuck = q->Send("d");
  ASSERT_FALSE(stuck.ok());
  EXPECT_TRUE(isInputFull(stuck.error()));
  // The same refusal as the host words it, arriving as text only.
  EXPECT_TRUE(isInputFull(base::Error("input queue is full: the program is not reading its input")));
  EXPECT_FALSE(isInputFull(base::Error("write: input/output error")));

  // Once the program reads again, everything accepted arrives, in order, and input flows again.
  fake->makeRoom(1 << 20);
  ASSERT_TRUE(fake->waitTaken(64 * 1024 + 1, 10s));
  EXPECT_EQ(fake->taken(), std::string(64 * 1024, 'a') + "c");
  ASSERT_TRUE(q->Send("e").ok());
  ASSERT_TRUE(fake->waitTaken(64 * 1024 + 2, 10s));
  q->Close();
}

TEST(InputQueue, FlushWithdrawAndCloseEndWhatIsQueuedAtOnce) {
  auto fake = std::make_shared<GatedPty>(0);
  auto q = NewInputQueue(fake, 1 << 20, 60s);
  Outcome first, second, third;
  auto t1 = q->Queue({{0ms, std::string(10000, 'x')}}, first.done());
  auto t2 = q->Queue({{0ms, "second"}}, second.done());
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_FALSE(first.ready(50ms));

  // A withdrawn unit ends at once, even the one whose first slice waits at the terminal.
  EXPECT_TRUE(q->Withdraw(*t2));
  ASSERT_TRUE(second.ready(1s));
  EXPECT_TRUE(second.f.get().error().is(ErrInputDropped));
  EXPECT_FALSE(q->Withdraw(*t2));
  EXPECT_TRUE(q->Withdraw(*t1));
  ASSERT_TRUE(first.ready(1s));
  EXPECT_TRUE(first.f.get().error().is(ErrInputDropped));
  EXPECT_EQ(q->Queued(), 0u);

  // A flush drops everything queued (the slice at the door stays there, as in a terminal).
  ASSERT_TRUE(q->Send(std::string(30000, 'y')).ok());
  q->Flush();
  EXPECT_EQ(q->Queued(), 0u);

  // Close ends a unit waiting behind a stuck write and refuses everything after it.
  auto t3 = q->Queue({{0ms, "third"}}, third.done());
  ASSERT_TRUE(t3.ok());
  q->Close();
  ASSERT_TRUE(third.ready(1s));
  EXPECT_TRUE(third.f.get().error().is(ErrClosed));
  EXPECT_TRUE(q->Send("late").error().is(ErrClosed));
  (void)fake->Close();
}

TEST(InputQueue, AUnitKeepsItsPiecesTogetherAndItsPause) {
  auto fake = std::make_shared<GatedPty>(1 << 20);
  auto q = NewInputQueue(fake, 1 << 20, 60s);
  Outcome typed;
  ASSERT_TRUE(q->Queue({{0ms, "ls"}, {100ms, "\r"}}, typed.done()).ok());
  // Sent during the pause: it comes after the unit's Enter, not between the text and it.
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(q->Send("z").ok());
  ASSERT_TRUE(typed.ready(5s));
  EXPECT_TRUE(typed.f.get().ok());
  ASSERT_TRUE(fake->waitTaken(4, 5s));
  EXPECT_EQ(fake->taken(), "ls\rz");
  EXPECT_GE(fake->takenAt('\r') - fake->takenAt('l'), 90ms);
  q->Close();
}

TEST(InputQueue, AFailedQueuedWriteIsReportedByTheNextSend) {
  auto fake = std::make_shared<GatedPty>(0);
  auto q = NewInputQueue(fake, 1 << 20, 60s);
  ASSERT_TRUE(q->Send("lost").ok());
  fake->failWrites();
  std::string text;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(5ms)) {
    auto st = q->Send("next");
    if (!st.ok()) {
      text = st.error().text();
      break;
    }
  }
  EXPECT_EQ(text, "write: input/output error");
  q->Close();
}

// A real terminal whose program switched it to raw mode and never reads: the kernel takes a few
// KiB, the queue the rest, and closing the terminal frees the thread waiting on it.
TEST(InputQueue, RealTerminalThatNeverReads) {
  Config cfg;
  cfg.Command = "stty raw -echo; echo ready; exec sleep 600";
  cfg.Env = {"PATH=/usr/bin:/bin", "TERM=dumb"};
  auto opened = openUnix(cfg);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  std::shared_ptr<Pty> p = *opened;
  std::string seen;
  char buf[256];
  while (seen.find("ready") == std::string::npos) {
    auto n = p->Read(buf);
    ASSERT_TRUE(n.ok());
    seen.append(buf, *n);
  }
  auto q = NewInputQueue(p, 1 << 20, 300ms);
  const auto began = Clock::now();
  for (int i = 0; i < 4; i++) ASSERT_TRUE(q->Send(std::string(16 * 1024, 'k')).ok());
  EXPECT_LT(Clock::now() - began, 500ms);
  EXPECT_GT(q->Queued(), 0u);
  std::this_thread::sleep_for(350ms);
  EXPECT_TRUE(q->Send("more").error().is(ErrInputFull));
  const auto closing = Clock::now();
  q->Close();
  ASSERT_TRUE(p->Close().ok());
  EXPECT_LT(Clock::now() - closing, 2s);
}
