#pragma once
// OneShot: a signal that fires once and then stays fired ("this session has ended", "this
// connection is closing"). Any number of parties observe it: plain threads block with a deadline,
// coroutines co_await it, and consumers that wait on several sources register their Wakeup
// (OneShot is Watchable). fire() is idempotent and callable from any thread; it never runs a
// waiter's code (coroutine waiters are resumed on their own executors).
//
// Like Wakeup, a coroutine wait supports per-operation cancellation (completing with
// operation_aborted) and keeps its executor's context running while it is parked; destroying a
// OneShot with coroutines still waiting on it discards those waits.
#include <atomic>
#include <vector>

#include "sync/wakeup.h"

namespace tolvane::sync {

class OneShot final : public Watchable, public detail::AsyncWait<OneShot> {
 public:
  OneShot() = default;
  ~OneShot();
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Fires the signal. Returns true for the call that fired it, false for every later one.
  bool fire() noexcept;
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  // Plain-thread waits: true once fired, false at the deadline.
  bool waitUntil(Clock::time_point deadline) const;
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // Coroutine wait (async_wait, wait): completes once fired (at once, posted, when it already has).

  // Registers a Wakeup to be notified when the signal fires (at once if it has).
  void watch(Wakeup& w) override;
  void unwatch(Wakeup& w) override;

  // Used by the cancellation slot of a pending coroutine wait.
  void cancelWait(std::uint64_t id);

 private:
  friend class detail::AsyncWait<OneShot>;
  void startWait(detail::WaitHandler h, asio::any_io_executor ex);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::atomic<bool> fired_{false};
  std::uint64_t nextID_ = 0;
  std::vector<detail::PendingWait> waits_;
  detail::WatcherList watchers_;
};

}  // namespace tolvane::sync
