#pragma once
// DropQueue<T>: a bounded first-in-first-out queue whose producer never waits.
//
// push() adds an item; when the queue is full it first discards the oldest item (a slow consumer
// loses its oldest backlog, never the newest) and says so. offer() is the other policy: when full
// the new item is refused. Neither blocks, and neither allocates: the storage is reserved once at
// construction. Consumers take items with tryPop() and wait for more through a Wakeup registered
// with watch() (DropQueue is Watchable), which lets them wait on the queue together with other
// events. Every successful push or offer, and close(), notifies the registered Wakeups.
//
// A queue may also have a budget: each item costs what a given function says (its bytes, say), and
// the queue holds items of at most that total cost (push discards the oldest to make room; the
// newest item is always taken, whatever it costs). That bounds the memory a queue of items of
// very different sizes can hold.
//
// close() makes later pushes fail; what is queued stays and can still be taken. Producers and
// consumers may be on any threads. T must be default-constructible and movable; a taken slot is
// reset to T{} so the queue does not keep a reference to shared data it no longer holds.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "sync/wakeup.h"

namespace tolvane::sync {

enum class PushResult {
  Queued,          // added; nothing was lost
  ReplacedOldest,  // added after discarding the oldest queued item
  Closed,          // not added: the queue is closed
};

template <class T>
class DropQueue final : public Watchable {
 public:
  using Cost = std::size_t (*)(const T&);

  // A capacity below 1 is taken as 1.
  explicit DropQueue(std::size_t capacity) : slots_(capacity < 1 ? 1 : capacity) {}
  // At most `capacity` items and at most `budget` of their total cost.
  DropQueue(std::size_t capacity, std::size_t budget, Cost cost)
      : slots_(capacity < 1 ? 1 : capacity), budget_(budget), cost_(cost) {}
  DropQueue(const DropQueue&) = delete;
  DropQueue& operator=(const DropQueue&) = delete;

  PushResult push(T item) {
    std::lock_guard l(mu_);
    if (closed_) return PushResult::Closed;
    PushResult r = PushResult::Queued;
    const std::size_t c = costOf(item);
    while (count_ > 0 && (count_ == slots_.size() || held_ + c > budget_)) {
      dropOldest();
      r = PushResult::ReplacedOldest;
    }
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    held_ += c;
    watchers_.notifyAll();
    return r;
  }

  // Adds the item unless the queue is full or closed. Returns whether it was added.
  bool offer(T item) {
    std::lock_guard l(mu_);
    const std::size_t c = costOf(item);
    if (closed_ || count_ == slots_.size() || (count_ > 0 && held_ + c > budget_)) return false;
    slots_[(head_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    held_ += c;
    watchers_.notifyAll();
    return true;
  }

  std::optional<T> tryPop() {
    std::lock_guard l(mu_);
    if (count_ == 0) return std::nullopt;
    held_ -= costOf(slots_[head_]);
    std::optional<T> out(std::move(slots_[head_]));
    slots_[head_] = T{};
    head_ = next(head_);
    --count_;
    return out;
  }

  void close() {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    watchers_.notifyAll();
  }

  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard l(mu_);
    return count_;
  }
  std::size_t capacity() const { return slots_.size(); }

  // A Wakeup registered while items are queued (or after close) is notified at once.
  void watch(Wakeup& w) override {
    std::lock_guard l(mu_);
    watchers_.add(w);
    if (count_ > 0 || closed_) w.notify();
  }
  void unwatch(Wakeup& w) override {
    std::lock_guard l(mu_);
    watchers_.remove(w);
  }

 private:
  std::size_t next(std::size_t i) const { return i + 1 == slots_.size() ? 0 : i + 1; }
  std::size_t costOf(const T& item) const { return cost_ ? cost_(item) : 0; }
  void dropOldest() {
    held_ -= costOf(slots_[head_]);
    slots_[head_] = T{};
    head_ = next(head_);
    --count_;
  }

  mutable std::mutex mu_;
  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  const std::size_t budget_ = SIZE_MAX;
  const Cost cost_ = nullptr;
  std::size_t held_ = 0;  // total cost of the queued items
  bool closed_ = false;
  detail::WatcherList watchers_;
};

}  // namespace tolvane::sync
