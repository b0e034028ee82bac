/*
 * Exercises the drop-oldest queue, the Wakeup and the OneShot, first alone and then together under
 * load. Sources notify a registered Wakeup, and the consumer drains them and waits again, on a
 * plain thread or in a coroutine. Coroutine tests spawn their parties on an io_context and drive
 * it from the test's thread through runWithin, so a lost wake-up shows as a failed deadline
 * instead of a hang. Plain counters are enough for state touched only by coroutines; state changed
 * by several threads is atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sync/drop_queue.h"
#include "sync/oneshot.h"
#include "sync/wakeup.h"

namespace tolvane::sync {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

// Runs `ctx` until it has nothing left or the deadline passes; returns whether it finished.
bool runWithin(asio::io_context& ctx, std::chrono::milliseconds limit) {
  // A context stops when it runs out of work, and a parked wait counts as work, so a waiter that
  // is never woken keeps this false until the limit. The limit is checked between 20 ms slices. A
  // context that has stopped needs restart() before it can be run again.
  auto deadline = Clock::now() + limit;
  while (!ctx.stopped() && Clock::now() < deadline) ctx.run_for(20ms);
  return ctx.stopped();
}

// --- DropQueue ----------------------------------------------------------------------------------

TEST(DropQueue, PushDiscardsOldestWhenFull) {
  // With room for three, pushing 4 discards 1 and pushing 5 discards 2, which leaves 3, 4, 5.
  DropQueue<int> q(3);
  std::vector<PushResult> got;
  for (int i = 1; i <= 5; i++) got.push_back(q.push(i));
  EXPECT_EQ(got, (std::vector<PushResult>{PushResult::Queued, PushResult::Queued, PushResult::Queued,
                                          PushResult::ReplacedOldest, PushResult::ReplacedOldest}));
  EXPECT_EQ(q.size(), 3u);
  std::vector<int> out;
  while (auto v = q.tryPop()) out.push_back(*v);
  EXPECT_EQ(out, (std::vector<int>{3, 4, 5}));
  EXPECT_FALSE(q.tryPop());
}

TEST(DropQueue, OfferRefusesWhenFullAndKeepsTheOldItems) {
  DropQueue<std::string> q(2);
  EXPECT_TRUE(q.offer("a"));
  EXPECT_TRUE(q.offer("b"));
  EXPECT_FALSE(q.offer("c"));
  EXPECT_EQ(*q.tryPop(), "a");
  // Taking "a" made room for one item. The refused "c" must leave no trace, so "d" comes right
  // after "b".
  EXPECT_TRUE(q.offer("d"));
  EXPECT_EQ(*q.tryPop(), "b");
  EXPECT_EQ(*q.tryPop(), "d");
}

TEST(DropQueue, WrapsAroundManyTimesInOrder) {
  DropQueue<int> q(4);
  int next = 0, want = 0;
  // Three items a round never fill the four places, so no push may report a replacement. In a ring
  // of four slots the rounds would begin at slots 0, 3, 2, 1 and then 0 again, covering every wrap
  // position.
  for (int round = 0; round < 100; round++) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(q.push(next++), PushResult::Queued);
    for (int i = 0; i < 3; i++) ASSERT_EQ(*q.tryPop(), want++);
  }
}

TEST(DropQueue, CloseRefusesNewItemsButKeepsQueuedOnes) {
  DropQueue<int> q(4);
  q.push(1);
  q.push(2);
  q.close();
  EXPECT_TRUE(q.closed());
  // Closing stops both ways in, yet the two items queued earlier still come out in order before
  // the queue reports empty.
  EXPECT_EQ(q.push(3), PushResult::Closed);
  EXPECT_FALSE(q.offer(4));
  EXPECT_EQ(*q.tryPop(), 1);
  EXPECT_EQ(*q.tryPop(), 2);
  EXPECT_FALSE(q.tryPop());
}

// A requested capacity of zero is raised to one, so a push always has a place and the second push
// replaces the first.
TEST(DropQueue, ZeroCapacityMeansOne) {
  DropQueue<int> q(0);
  EXPECT_EQ(q.capacity(), 1u);
  q.push(1);
  EXPECT_EQ(q.push(2), PushResult::ReplacedOldest);
  EXPECT_EQ(*q.tryPop(), 2);
}

TEST(DropQueue, TakenSlotsReleaseSharedData) {
  DropQueue<std::shared_ptr<int>> q(2);
  auto p = std::make_shared<int>(7);
  q.push(p);
  q.push(p);
  q.push(p);  // discards one
  // One reference is p itself and two are queued; the discarded copy has been released.
  EXPECT_EQ(p.use_count(), 3);
  // The returned copy dies at the end of this statement, so the count falls to 2 only if the slot
  // gave up its reference as well, rather than holding it until it is overwritten.
  q.tryPop();
  EXPECT_EQ(p.use_count(), 2);
  q.tryPop();
  EXPECT_EQ(p.use_count(), 1);
}

TEST(DropQueue, NotifiesWatchersOnPushOfferCloseAndOnWatchWhenNotEmpty) {
  DropQueue<int> q(2);
  Wakeup w;
  {
    Watch watch(q, w);
    // The queue was empty when the watch began, so registering alone must not notify.
    EXPECT_FALSE(w.consume());
    q.push(1);
    EXPECT_TRUE(w.consume());
    q.offer(2);
    EXPECT_TRUE(w.consume());
    EXPECT_FALSE(q.offer(3));  // refused: nothing to wake for
    EXPECT_FALSE(w.consume());
  }
  q.push(4);  // unwatched
  EXPECT_FALSE(w.consume());
  // Declared after q and w, so it unregisters before either of them is destroyed.
  Watch again(q, w);  // items queued: notified at once
  EXPECT_TRUE(w.consume());
  q.close();
  EXPECT_TRUE(w.consume());
}

// --- Wakeup: plain threads ----------------------------------------------------------------------

TEST(Wakeup, NotifyBeforeWaitIsNotLostAndNotifiesCollapse) {
  Wakeup w;
  // Both calls set the same flag. The first wait takes it, even with a zero timeout because the
  // flag is tested before the deadline, and the second finds nothing.
  w.notify();
  w.notify();
  EXPECT_TRUE(w.waitFor(0ms));
  EXPECT_FALSE(w.waitFor(0ms));
}

TEST(Wakeup, WaitForTimesOutAtItsDeadline) {
  Wakeup w;
  // Taken before waitFor works out its own deadline, so the measured time cannot come out shorter
  // than the timeout.
  auto start = Clock::now();
  EXPECT_FALSE(w.waitFor(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(Wakeup, NotifyFromAnotherThreadWakesAPlainThread) {
  Wakeup w;
  // The delay makes it likely that the main thread is already blocked. If the notification came
  // first it would be remembered, so the result does not depend on timing.
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    w.notify();
  });
  EXPECT_TRUE(w.waitFor(5s));
  t.join();
}

// --- Wakeup: coroutines -------------------------------------------------------------------------

TEST(Wakeup, CoroutineWaitCompletesAtOnceWhenAlreadyNotified) {
  asio::io_context ctx;
  Wakeup w;
  w.notify();
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        co_await w.wait();
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(runWithin(ctx, 5s));
  EXPECT_TRUE(done);
  EXPECT_FALSE(w.consume());  // the wait took the notification
}

TEST(Wakeup, ResumesOnTheWaitersExecutorNeverInsideNotify) {
  asio::io_context ctx;
  Wakeup w;
  std::atomic<bool> notifyReturned{false};
  std::thread::id resumedOn, producer;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        co_await w.wait();
        resumedOn = std::this_thread::get_id();
        // Had notify() run us inline, it could not have returned yet.
        EXPECT_TRUE(notifyReturned.load());
      },
      asio::detached);
  // Notifier on the same io_context: an inline resumption would be possible here if notify()
  // dispatched instead of posting.
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(use_awaitable);
        // The waiter's completion is only queued here. It cannot run before this coroutine gives
        // up the thread, and by then notifyReturned is set.
        w.notify();
        notifyReturned = true;
      },
      asio::detached);
  ASSERT_TRUE(runWithin(ctx, 5s));

  // From a foreign thread: the waiter resumes on the context's thread, not the producer's.
  ctx.restart();
  notifyReturned = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        co_await w.wait();
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  std::thread t([&] {
    producer = std::this_thread::get_id();
    std::this_thread::sleep_for(20ms);
    w.notify();
  });
  ASSERT_TRUE(runWithin(ctx, 5s));
  t.join();
  // Only the test's thread runs the context, so the waiter must have resumed here although another
  // thread notified it.
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_NE(resumedOn, producer);
}

TEST(Wakeup, CancelledWaitEndsAndLaterNotificationsStillArrive) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  Wakeup w;
  int timeouts = 0, wakes = 0;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
        // Index 0 is the wait and index 1 the timer. Nobody notifies, so the timer wins after 20
        // ms and the operator cancels the wait, which removes it from the Wakeup.
        auto r = co_await (w.wait() || t.async_wait(use_awaitable));
        if (r.index() == 1) timeouts++;
        // Nobody is parked now, so this sets the flag. Had the cancelled wait stayed registered,
        // it would have swallowed the notification.
        w.notify();
        t.expires_after(5s);
        // Finds the flag set and completes at once, long before the 5 s timer.
        r = co_await (w.wait() || t.async_wait(use_awaitable));
        if (r.index() == 0) wakes++;
      },
      asio::detached);
  ASSERT_TRUE(runWithin(ctx, 5s));
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(wakes, 1);
}

// A producer thread pushes numbered items as fast as it can while a coroutine drains; the final
// item must arrive. A lost wake-up shows as a consumer parked forever (the deadline fails it).
TEST(Wakeup, NoLostWakeupsUnderStress) {
  constexpr int kItems = 200000;
  asio::io_context ctx;
  DropQueue<int> q(64);
  OneShot producerDone;
  int last = 0, received = 0;
  bool ordered = true;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        Wakeup w;
        // Declared after w so that both unregister before w is destroyed when the coroutine ends.
        Watch wq(q, w), wd(producerDone, w);
        for (;;) {
          // Drains to empty before waiting, because many pushes may collapse into one
          // notification. A push after the last tryPop leaves the flag set, so the wait below ends
          // at once.
          while (auto v = q.tryPop()) {
            // Items may be missing, since the queue keeps only 64, but the numbers must still
            // rise.
            if (*v <= last) ordered = false;
            last = *v;
            received++;
          }
          // No push follows kItems, so it can never be discarded and is a reliable end mark.
          if (last == kItems) break;
          co_await w.wait();
        }
      },
      asio::detached);
  std::thread producer([&] {
    for (int i = 1; i <= kItems; i++) {
      q.push(i);
      if (i % 1000 == 0) std::this_thread::yield();
    }
    // May run after the consumer has finished; its Wakeup is unregistered by then and is not
    // touched.
    producerDone.fire();
  });
  bool finished = runWithin(ctx, 30s);
  // Joined before the assertion that can leave the test, because the thread uses locals by
  // reference and a std::thread destroyed while joinable terminates the program.
  producer.join();
  ASSERT_TRUE(finished) << "consumer stuck at " << last;
  EXPECT_EQ(last, kItems);
  EXPECT_TRUE(ordered);
  EXPECT_GT(received, 0);
}

// The same with a plain-thread consumer and a tiny queue, so most pushes race the consumer's wait.
TEST(Wakeup, NoLostWakeupsUnderStressPlainThread) {
  constexpr int kItems = 100000;
  DropQueue<int> q(1);
  Wakeup w;
  Watch watch(q, w);
  std::thread producer([&] {
    for (int i = 1; i <= kItems; i++) q.push(i);
  });
  int last = 0;
  auto deadline = Clock::now() + 30s;
  while (last != kItems && Clock::now() < deadline) {
    while (auto v = q.tryPop()) {
      ASSERT_GT(*v, last);
      last = *v;
    }
    // Skipped once the last item is in hand: no further push would come, and the wait could last
    // until the deadline.
    if (last != kItems) w.waitUntil(deadline);
  }
  producer.join();
  EXPECT_EQ(last, kItems);
}

// --- OneShot ------------------------------------------------------------------------------------

TEST(OneShot, FiresOnceAndIsSeenByManyWaitersOfEveryKind) {
  OneShot s;
  asio::io_context ctx;
  std::atomic<int> threadsSaw{0};
  // Plain ints suffice, as these coroutines run only on the test's thread, while the eight blocked
  // threads need the atomic counter above.
  int coroutinesSaw = 0, wakeupsSaw = 0;

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      if (s.waitFor(10s)) threadsSaw++;
    });
  }
  for (int i = 0; i < 8; i++) {
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          co_await s.wait();
          coroutinesSaw++;
        },
        asio::detached);
  }
  for (int i = 0; i < 3; i++) {
    asio::co_spawn(
        ctx,
        [&]() -> awaitable<void> {
          Wakeup w;
          Watch watch(s, w);
          while (!s.fired()) co_await w.wait();
          wakeupsSaw++;
        },
        asio::detached);
  }
  // Lets the eleven coroutines reach their waits. A thread that is late to waitFor still counts,
  // because a fired signal returns true at once.
  ctx.run_for(20ms);  // everyone parked
  EXPECT_FALSE(s.fired());

  // Four threads race to fire. The flag is tested and set under the lock, so one call returns true
  // and three return false.
  std::atomic<int> firstFires{0};
  std::vector<std::thread> firers;
  for (int i = 0; i < 4; i++) {
    firers.emplace_back([&] {
      if (s.fire()) firstFires++;
    });
  }
  for (auto& t : firers) t.join();
  ASSERT_TRUE(runWithin(ctx, 5s));
  for (auto& t : threads) t.join();
  EXPECT_EQ(firstFires.load(), 1);
  EXPECT_EQ(threadsSaw.load(), 8);
  EXPECT_EQ(coroutinesSaw, 8);
  EXPECT_EQ(wakeupsSaw, 3);
}

TEST(OneShot, AfterFiringEveryWaitReturnsAtOnce) {
  OneShot s;
  EXPECT_TRUE(s.fire());
  EXPECT_FALSE(s.fire());
  // Succeeds with no time to wait because the flag is tested before the deadline. Unlike a
  // Wakeup's notification, the fired state is not used up, so the later waits succeed too.
  EXPECT_TRUE(s.waitFor(0ms));
  Wakeup w;
  Watch watch(s, w);  // watching a fired signal notifies at once
  EXPECT_TRUE(w.consume());
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        co_await s.wait();
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(runWithin(ctx, 5s));
  EXPECT_TRUE(done);
}

TEST(OneShot, WaitForTimesOutWhenNotFired) {
  OneShot s;
  auto start = Clock::now();
  EXPECT_FALSE(s.waitFor(50ms));
  EXPECT_GE(Clock::now() - start, 50ms);
}

TEST(OneShot, CancelledCoroutineWaitLeavesOthersWaiting) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context ctx;
  OneShot s;
  bool timedOut = false, sawFire = false;
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        // The timer wins at 10 ms and cancels this wait by its id. The other coroutine's wait
        // stays parked until fire() at 50 ms, so both flags must end up true.
        auto r = co_await (s.wait() || t.async_wait(use_awaitable));
        timedOut = r.index() == 1;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        co_await s.wait();
        sawFire = true;
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(use_awaitable);
        s.fire();
      },
      asio::detached);
  ASSERT_TRUE(runWithin(ctx, 5s));
  EXPECT_TRUE(timedOut);
  EXPECT_TRUE(sawFire);
}

}  // namespace
}  // namespace tolvane::sync
