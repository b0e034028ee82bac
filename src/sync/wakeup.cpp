#include "sync/wakeup.h"

#include <algorithm>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>

namespace tolvane::sync {

namespace detail {

PendingWait makePending(std::uint64_t id, WaitHandler h, const asio::any_io_executor& ex) {
  return PendingWait{id, std::move(h), asio::prefer(ex, asio::execution::outstanding_work.tracked)};
}

void complete(PendingWait w, boost::system::error_code ec) {
  auto ex = std::move(w.work);
  // Deferred, not posted: a notify made on one of the executor's own threads (a producer task
  // waking its consumer on the same connection) then runs the waiter on that thread once the
  // producer yields, instead of waking another thread for it. From any other thread it is a post.
  asio::defer(ex, [h = std::move(w.handler), ec]() mutable {
    auto slot = asio::get_associated_cancellation_slot(h);
    if (slot.is_connected()) slot.clear();
    std::move(h)(ec);
  });
}

void WatcherList::add(Wakeup& w) {
  if (std::find(list_.begin(), list_.end(), &w) == list_.end()) list_.push_back(&w);
}

void WatcherList::remove(Wakeup& w) { list_.erase(std::remove(list_.begin(), list_.end(), &w), list_.end()); }

}  // namespace detail

Wakeup::~Wakeup() {
  // A wait still parked here is dropped without being resumed; its handler (and the coroutine it
  // owns) is destroyed with it. The slot entry points at us, so detach it first.
  if (pending_) {
    auto slot = asio::get_associated_cancellation_slot(pending_->handler);
    if (slot.is_connected()) slot.clear();
  }
}

void Wakeup::notify() noexcept {
  std::optional<detail::PendingWait> w;
  {
    std::lock_guard l(mu_);
    if (pending_) {
      w = std::move(pending_);
      pending_.reset();
    } else {
      signaled_ = true;
      // Under the lock: a plain-thread waiter may destroy the Wakeup as soon as it sees the flag.
      cv_.notify_one();
    }
  }
  if (w) detail::complete(std::move(*w), {});
}

bool Wakeup::consume() {
  std::lock_guard l(mu_);
  return std::exchange(signaled_, false);
}

bool Wakeup::waitUntil(Clock::time_point deadline) {
  std::unique_lock l(mu_);
  if (!cv_.wait_until(l, deadline, [&] { return signaled_; })) return false;
  signaled_ = false;
  return true;
}

void Wakeup::startWait(detail::WaitHandler h, asio::any_io_executor ex) {
  std::unique_lock l(mu_);
  if (signaled_ || pending_) {
    // Already notified: complete at once. A second concurrent waiter is a caller bug; it is
    // refused rather than silently replacing the first.
    boost::system::error_code ec;
    if (pending_) {
      ec = asio::error::already_started;
    } else {
      signaled_ = false;
    }
    l.unlock();
    detail::complete(detail::makePending(0, std::move(h), ex), ec);
    return;
  }
  std::uint64_t id = ++nextID_;
  detail::installCancel(h, this, id);
  pending_ = detail::makePending(id, std::move(h), ex);
}

void Wakeup::cancelWait(std::uint64_t id) {
  std::optional<detail::PendingWait> w;
  {
    std::lock_guard l(mu_);
    if (!pending_ || pending_->id != id) return;
    w = std::move(pending_);
    pending_.reset();
  }
  detail::complete(std::move(*w), asio::error::operation_aborted);
}

}  // namespace tolvane::sync
