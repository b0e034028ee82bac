#pragma once
// Wakeup: how one consumer waits on several event sources at once.
//
// A consumer owns one Wakeup and registers it with every source it cares about (a DropQueue, a
// OneShot, ...; see Watchable). Each source calls notify() whenever something happens; the
// consumer waits on the Wakeup, then polls all of its sources without blocking, and waits again:
//
//   sync::Wakeup wake;
//   sync::Watch w1(frames, wake), w2(control, wake), w3(session.Done(), wake);
//   for (;;) {
//     while (auto f = frames.tryPop()) ...;
//     while (auto m = control.tryPop()) ...;
//     if (session.Done().fired()) break;
//     co_await wake.wait();
//   }
//
// The Wakeup is level-triggered: a notify() that comes while nobody waits is remembered and ends
// the next wait at once, so an event between the polls and the wait is never lost. Several
// notifies before a wait collapse into one wake-up; that is why the consumer polls every source.
//
// notify() may be called from any thread, never blocks for long (one short mutex section) and
// never runs consumer code: a coroutine waiter is resumed by posting its completion to the
// waiter's own executor. This is what keeps a terminal's reader thread from ever running a
// viewer's code or waiting for it.
//
// Exactly one consumer waits on a Wakeup at a time, either in a coroutine (wait / async_wait) or
// on a plain thread (waitFor / waitUntil). A coroutine wait supports per-operation cancellation
// (for example `co_await (wake.wait() || timer.async_wait(use_awaitable))`); a cancelled wait
// completes with operation_aborted and leaves a pending notification in place. A pending wait
// keeps its executor's io_context running (like a timer would), so a consumer must be woken or
// cancelled for the context to finish. Destroying a Wakeup with a coroutine still waiting on it
// discards that wait without resuming it: end the waits first.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvane::sync {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// The completion of one coroutine wait, erased to a plain type so the primitives need no
// templates of their own. Shared by Wakeup and OneShot.
namespace detail {
using WaitHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A pending coroutine wait: its handler and its executor, holding outstanding work so the
// executor's context keeps running while the wait is parked.
struct PendingWait {
  std::uint64_t id = 0;
  WaitHandler handler;
  asio::any_io_executor work;

  PendingWait(std::uint64_t i, WaitHandler h, asio::any_io_executor ex)
      : id(i), handler(std::move(h)), work(std::move(ex)) {}
  // Move-only. any_completion_handler's own move assignment (Boost 1.81) forwards an lvalue to its
  // converting constructor, which wraps the handler in itself without end; assign through a
  // temporary and swap instead.
  PendingWait(PendingWait&&) noexcept = default;
  PendingWait& operator=(PendingWait&& o) noexcept {
    id = o.id;
    WaitHandler taken(std::move(o.handler));
    handler.swap(taken);
    work = std::move(o.work);
    return *this;
  }
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
};

// Wraps a handler and its executor into a PendingWait that holds outstanding work on it.
PendingWait makePending(std::uint64_t id, WaitHandler h, const asio::any_io_executor& ex);

// The executor a wait completes on: the handler's associated one, or the system executor when it
// has none. Taken before the handler is type-erased, while its executor type is still known.
template <class Handler>
asio::any_io_executor waitExecutor(const Handler& h) {
  return asio::any_io_executor(asio::get_associated_executor(h, asio::system_executor()));
}

// Posts the wait's completion with `ec` to its executor. The posted function clears the handler's
// cancellation slot before calling it, so a cancellation entry installed by a primitive never
// outlives the wait it belongs to.
void complete(PendingWait w, boost::system::error_code ec);

// The cancellation-slot entry: asks `owner` to cancel wait number `id` (a no-op when that wait has
// already been completed). Owner is a Wakeup or a OneShot.
template <class Owner>
struct CancelWait {
  Owner* owner;
  std::uint64_t id;
  void operator()(asio::cancellation_type_t type) {
    if (type != asio::cancellation_type::none) owner->cancelWait(id);
  }
};

// Installs CancelWait in the handler's slot, if it has one. Called before the wait is published,
// while no other thread can see the handler.
template <class Owner>
void installCancel(WaitHandler& h, Owner* owner, std::uint64_t id) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.template emplace<CancelWait<Owner>>(CancelWait<Owner>{owner, id});
}

// The coroutine wait of a primitive: `Derived` starts a wait from its type-erased handler and
// the executor to complete on (startWait, reachable by this base).
template <class Derived>
class AsyncWait {
 public:
  // Completes with operation_aborted when cancelled; the primitive says what ends it otherwise.
  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          auto ex = waitExecutor(handler);
          static_cast<Derived*>(this)->startWait(WaitHandler(std::move(handler)), std::move(ex));
        },
        token);
  }
  // co_await x.wait(); throws boost::system::system_error when cancelled.
  asio::awaitable<void> wait() { return async_wait(asio::use_awaitable); }

 protected:
  ~AsyncWait() = default;
};
}  // namespace detail

class Wakeup : public detail::AsyncWait<Wakeup> {
 public:
  Wakeup() = default;
  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Marks the Wakeup notified and wakes its waiter, if any. Any thread; never blocks.
  void notify() noexcept;

  // Takes a pending notification without waiting: true if there was one.
  bool consume();

  // Plain-thread waits: true when notified (the notification is consumed), false at the deadline.
  bool waitUntil(Clock::time_point deadline);
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    return waitUntil(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  // Coroutine wait (async_wait, wait): completes (consuming the notification) once notified; at
  // once when a notification is already pending. Completion is always posted, never run inline.

  // Used by the cancellation slot of a pending coroutine wait.
  void cancelWait(std::uint64_t id);

 private:
  friend class detail::AsyncWait<Wakeup>;
  void startWait(detail::WaitHandler h, asio::any_io_executor ex);

  std::mutex mu_;
  std::condition_variable cv_;
  bool signaled_ = false;
  std::uint64_t nextID_ = 0;
  std::optional<detail::PendingWait> pending_;
};

// An event source a consumer can register its Wakeup with. A source notifies every registered
// Wakeup under its own lock, so once unwatch() has returned the Wakeup is never touched again and
// may be destroyed. watch() of a source that already has something to take notifies at once.
class Watchable {
 public:
  virtual void watch(Wakeup& w) = 0;
  virtual void unwatch(Wakeup& w) = 0;

 protected:
  ~Watchable() = default;
};

// Registers a Wakeup with a source for the scope of a consumer loop.
class Watch {
 public:
  Watch(Watchable& source, Wakeup& w) : source_(&source), w_(&w) { source_->watch(*w_); }
  ~Watch() { source_->unwatch(*w_); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  Watchable* source_;
  Wakeup* w_;
};

namespace detail {
// The registered Wakeups of one source; the owner guards it with its own lock. Registration is
// rare and the lists are tiny, so a vector with linear removal is the right size.
class WatcherList {
 public:
  void add(Wakeup& w);
  void remove(Wakeup& w);
  void notifyAll() noexcept {
    for (Wakeup* w : list_) w->notify();
  }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Wakeup*> list_;
};
}  // namespace detail

}  // namespace tolvane::sync
