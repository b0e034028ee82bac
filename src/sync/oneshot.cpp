/*
 * Implements a signal that fires once, with the flag, the parked coroutine waits and the watcher
 * list all changed under one mutex. Whoever registers is therefore either found by fire() or sees
 * the flag already set. Coroutine completions are handed to their executors after the lock is
 * released.
 */
#include "sync/oneshot.h"

#include <boost/asio/error.hpp>

namespace tolvane::sync {

// Each parked wait's cancellation entry points at this object, so it is detached before the waits
// are dropped.
OneShot::~OneShot() {
  for (auto& w : waits_) {
    auto slot = asio::get_associated_cancellation_slot(w.handler);
    if (slot.is_connected()) slot.clear();
  }
}

bool OneShot::fire() noexcept {
  std::vector<detail::PendingWait> waits;
  {
    std::lock_guard l(mu_);
    if (fired_.load(std::memory_order_relaxed)) return false;
    fired_.store(true, std::memory_order_release);
    // Emptying the list under the lock means a later cancelWait finds nothing, so no wait
    // completes twice.
    waits.swap(waits_);
    watchers_.notifyAll();
    // Under the lock: a waiter may destroy the OneShot as soon as it sees it fired.
    cv_.notify_all();
  }
  for (auto& w : waits) detail::complete(std::move(w), {});
  return true;
}

bool OneShot::waitUntil(Clock::time_point deadline) const {
  if (fired()) return true;
  std::unique_lock l(mu_);
  return cv_.wait_until(l, deadline, [&] { return fired_.load(std::memory_order_relaxed); });
}

void OneShot::watch(Wakeup& w) {
  std::lock_guard l(mu_);
  watchers_.add(w);
  if (fired_.load(std::memory_order_relaxed)) w.notify();
}

void OneShot::unwatch(Wakeup& w) {
  std::lock_guard l(mu_);
  watchers_.remove(w);
}

void OneShot::startWait(detail::WaitHandler h, asio::any_io_executor ex) {
  std::unique_lock l(mu_);
  if (fired_.load(std::memory_order_relaxed)) {
    l.unlock();
    // Id 0 never belongs to a parked wait, since ++nextID_ starts at 1.
    detail::complete(detail::makePending(0, std::move(h), ex), {});
    return;
  }
  std::uint64_t id = ++nextID_;
  detail::installCancel(h, this, id);
  waits_.push_back(detail::makePending(id, std::move(h), ex));
}

void OneShot::cancelWait(std::uint64_t id) {
  std::optional<detail::PendingWait> w;
  {
    std::lock_guard l(mu_);
    for (auto it = waits_.begin(); it != waits_.end(); ++it) {
      if (it->id == id) {
        w = std::move(*it);
        waits_.erase(it);
        break;
      }
    }
  }
  // Empty when fire() took the wait first; the cancellation then does nothing.
  if (w) detail::complete(std::move(*w), asio::error::operation_aborted);
}

}  // namespace tolvane::sync
