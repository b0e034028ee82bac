#include "pty/fanout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>
#include <vector>

#include "pty/ring.h"
#include "sync/oneshot.h"
#include "sync/wakeup.h"

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::vector<std::uint64_t> drain(FrameQueue& q) {
  std::vector<std::uint64_t> out;
  while (auto f = q.tryPop()) out.push_back(f->Seq);
  return out;
}

TEST(Fanout, FullQueueLosesItsOldestFrameNotTheNewest) {
  Fanout fan(256);
  Ring ring(0);
  auto q = fan.Subscribe();
  EXPECT_EQ(q->capacity(), 256u);
  for (int i = 0; i < 257; i++) fan.Send(ring.Record(Bytes::copyOf("x")));
  std::vector<std::uint64_t> got = drain(*q);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front(), 2u);
  EXPECT_EQ(got.back(), 257u);
}

TEST(Fanout, QueueHoldsNoMoreBytesThanItsBudgetWhateverTheFrameSizes) {
  // Big frames fill the byte budget long before the frame count: the oldest go, the newest stays,
  // and small frames still fill the count as before.
  Fanout fan(256);
  Ring ring(0);
  auto q = fan.Subscribe();
  const std::string big(65536, 'b');
  for (int i = 0; i < 100; i++) fan.Send(ring.Record(Bytes::copyOf(big)));
  std::vector<std::uint64_t> got = drain(*q);
  const std::size_t fits = subscriberQueueBytes / (big.size() + frameOverhead);
  ASSERT_EQ(got.size(), fits);
  EXPECT_EQ(got.back(), 100u);
  EXPECT_EQ(got.front(), 100u - fits + 1);
  // One frame bigger than the whole budget is still delivered, alone.
  fan.Send(ring.Record(Bytes::copyOf("x")));
  fan.Send(ring.Record(Bytes::copyOf(std::string(subscriberQueueBytes * 2, 'h'))));
  got = drain(*q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got.front(), 102u);
  for (int i = 0; i < 300; i++) fan.Send(ring.Record(Bytes::copyOf("s")));
  EXPECT_EQ(drain(*q).size(), 256u);
}

TEST(Fanout, EverySubscriberSharesTheRingsBuffer) {
  Fanout fan(4);
  Ring ring(4096);
  auto a = fan.Subscribe(), b = fan.Subscribe();
  OutputFrame f = ring.Record(Bytes::copyOf("shared"));
  fan.Send(f);
  auto fa = a->tryPop(), fb = b->tryPop();
  ASSERT_TRUE(fa && fb);
  EXPECT_TRUE(fa->Data.sameBuffer(f.Data));
  EXPECT_TRUE(fb->Data.sameBuffer(f.Data));
  auto replay = ring.ReplayFrom(0);
  ASSERT_EQ(replay.Frames.size(), 1u);
  EXPECT_TRUE(replay.Frames[0].Data.sameBuffer(f.Data));
}

// Takes frames while `open`, records what it took.
struct TakingSink final : DirectSink {
  bool open = true;
  std::vector<std::uint64_t> took;
  bool take(const OutputFrame& f) override {
    if (open) took.push_back(f.Seq);
    return open;
  }
};

TEST(Fanout, DirectSinkTakesFramesOnlyWhileNothingIsQueuedAhead) {
  Fanout fan(256);
  Ring ring(0);
  auto sink = std::make_shared<TakingSink>();
  auto q = fan.Subscribe(sink);
  auto plain = fan.Subscribe();
  fan.Send(ring.Record(Bytes::copyOf("a")));  // 1: taken
  sink->open = false;
  fan.Send(ring.Record(Bytes::copyOf("b")));  // 2: refused, queued
  sink->open = true;
  fan.Send(ring.Record(Bytes::copyOf("c")));  // 3: queued behind 2, never offered
  EXPECT_EQ(sink->took, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(drain(*q), (std::vector<std::uint64_t>{2, 3}));
  fan.Send(ring.Record(Bytes::copyOf("d")));  // 4: the queue is empty again
  EXPECT_EQ(sink->took, (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(drain(*plain), (std::vector<std::uint64_t>{1, 2, 3, 4}));  // others see every frame
  fan.Unsubscribe(q);
  fan.Send(ring.Record(Bytes::copyOf("e")));
  EXPECT_EQ(sink->took, (std::vector<std::uint64_t>{1, 4}));  // never called after leaving
}

TEST(Fanout, UnsubscribedQueueStaysOpenAndKeepsWhatItHolds) {
  Fanout fan(8);
  Ring ring(4096);
  auto q = fan.Subscribe(), other = fan.Subscribe();
  fan.Send(ring.Record(Bytes::copyOf("1")));
  fan.Send(ring.Record(Bytes::copyOf("2")));
  fan.Unsubscribe(q);
  fan.Send(ring.Record(Bytes::copyOf("3")));
  EXPECT_FALSE(q->closed());
  EXPECT_EQ(drain(*q), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(drain(*other), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(fan.Subscribers(), 1u);
  fan.Unsubscribe(q);  // a second time is harmless
  EXPECT_EQ(fan.Subscribers(), 1u);
}

// A reader thread records and sends as the session's read loop does, while three subscribers
// drain in coroutines on a two-thread pool; one of them is slow on purpose. Every subscriber must
// see strictly increasing sequence numbers and the final frame; the slow one must have lost
// frames rather than held the reader up.
TEST(Fanout, ReaderNeverWaitsForSubscribersAndOrderIsKept) {
  constexpr std::uint64_t kFrames = 20000;
  Ring ring(0);
  Fanout fan(256);
  sync::OneShot readerDone;
  asio::io_context ctx;

  struct Sub {
    std::shared_ptr<FrameQueue> q;
    bool slow = false;
    std::uint64_t last = 0, received = 0;
    bool ordered = true;
  };
  std::vector<Sub> subs(3);
  subs[2].slow = true;
  std::atomic<int> finished{0};
  for (auto& s : subs) {
    s.q = fan.Subscribe();
    asio::co_spawn(
        ctx,
        [&s, &readerDone, &finished]() -> asio::awaitable<void> {
          sync::Wakeup wake;
          sync::Watch wq(*s.q, wake), wd(readerDone, wake);
          asio::steady_timer pause(co_await asio::this_coro::executor);
          for (;;) {
            while (auto f = s.q->tryPop()) {
              if (f->Seq <= s.last || f->Data.size() != 8) s.ordered = false;
              s.last = f->Seq;
              s.received++;
              if (s.slow) {
                pause.expires_after(200us);
                co_await pause.async_wait(asio::use_awaitable);
              }
            }
            if (readerDone.fired() && s.q->size() == 0) break;
            co_await wake.wait();
          }
          finished++;
        },
        asio::detached);
  }

  std::vector<std::thread> pool;
  for (int i = 0; i < 2; i++) pool.emplace_back([&] { ctx.run(); });
  std::thread reader([&] {
    char buf[8];
    for (std::uint64_t i = 1; i <= kFrames; i++) {
      std::memcpy(buf, &i, sizeof i);
      fan.Send(ring.Record(Bytes::copyOf(std::string_view(buf, sizeof buf))));
    }
    readerDone.fire();
  });
  reader.join();
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (finished < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (finished < 3) ctx.stop();
  for (auto& t : pool) t.join();

  ASSERT_EQ(finished.load(), 3);
  EXPECT_EQ(ring.Stats().Seq, kFrames);
  for (auto& s : subs) {
    EXPECT_TRUE(s.ordered);
    EXPECT_EQ(s.last, kFrames);
  }
  EXPECT_LT(subs[2].received, kFrames) << "the slow subscriber should have lost frames";
}

}  // namespace
}  // namespace tolvane::pty
