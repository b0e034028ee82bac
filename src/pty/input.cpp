/*
 * Passes input to a terminal without making the sender wait for a program that is not reading. A
 * Send that finds the queue idle tries the terminal directly; anything left over, and everything
 * given to Queue, becomes units that a detached thread writes slice by slice. One mutex guards the
 * shared state but is released around terminal writes and callbacks, with writing_ and draining_
 * marking who is at work meanwhile. Removing units bumps flushes_, which tells a pausing drain
 * thread that its front unit may be gone.
 */
#include "pty/input.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace tolvane::pty {

using Clock = std::chrono::steady_clock;

InputQueue::InputQueue(std::shared_ptr<Pty> pty, std::size_t capacity, std::chrono::milliseconds stallLimit)
    : pty_(std::move(pty)), capacity_(capacity), stallLimit_(stallLimit) {}

InputQueue::~InputQueue() = default;

std::shared_ptr<InputQueue> NewInputQueue(std::shared_ptr<Pty> pty, std::size_t capacity,
                                          std::chrono::milliseconds stallLimit) {
  return std::make_shared<InputQueue>(std::move(pty), capacity, stallLimit);
}

// Searches for the wording instead of comparing the whole text, so a message with words around it
// still matches.
bool isInputFull(const base::Error& err) {
  return err.is(ErrInputFull) || err.text().find(ErrInputFull.text) != std::string::npos;
}

bool InputQueue::refuses(std::size_t more) const {
  // The min keeps the unsigned subtraction from wrapping when queued_ exceeds capacity_. With
  // capacity 100 and 70 queued, 30 bytes still fit and 31 are refused.
  if (more > capacity_ - std::min(capacity_, queued_)) return true;
  // The slice being written has already left queued_, so a drain blocked on its last slice must be
  // counted separately.
  const bool waiting = queued_ > 0 || (draining_ && writing_);
  return waiting && Clock::now() - moved_ >= stallLimit_;
}

// Call this before raising queued_. Otherwise the idle time before this input would count as a
// stall, and the next call could be refused at once.
void InputQueue::noteAdded() {
  if (queued_ == 0 && !(draining_ && writing_)) moved_ = Clock::now();
}

base::Status InputQueue::unusable() {
  if (closed_) return base::Error::of(ErrClosed);
  if (lost_) {
    base::Error e = std::move(*lost_);
    lost_.reset();
    return e;
  }
  return {};
}

base::Status InputQueue::Send(std::string_view data) {
  std::unique_lock l(mu_);
  if (base::Status st = unusable(); !st.ok()) return st.error();
  if (data.empty()) return {};
  if (refuses(data.size())) return base::Error::of(ErrInputFull);
  // Setting writing_ makes other senders queue while the lock is released, and keeps startDrain
  // from launching a thread.
  if (units_.empty() && !writing_) {
    // Nothing queued and nobody writing: what the terminal takes now goes straight in, in order.
    writing_ = true;
    l.unlock();
    auto took = pty_->TryWrite(data);
    l.lock();
    writing_ = false;
    if (!took) {
      // Input queued during the direct write could not start a drain while writing_ was set, so it
      // is started here even though this write failed.
      startDrain(l);
      return took.error();
    }
    if (*took < data.size()) {
      // The rest goes ahead of whatever was queued while we were writing.
      std::string rest(data.substr(*took));
      moved_ = Clock::now();
      queued_ += rest.size();
      unit u;
      u.ticket = ++nextTicket_;
      u.pieces.push_back(InputPiece{std::chrono::milliseconds(0), std::move(rest)});
      units_.push_front(std::move(u));
    }
    startDrain(l);
    return {};
  }
  unit u;
  u.ticket = ++nextTicket_;
  u.pieces.push_back(InputPiece{std::chrono::milliseconds(0), std::string(data)});
  noteAdded();
  queued_ += data.size();
  units_.push_back(std::move(u));
  startDrain(l);
  return {};
}

base::Result<std::uint64_t> InputQueue::Queue(std::vector<InputPiece> pieces, Done done) {
  std::unique_lock l(mu_);
  if (base::Status st = unusable(); !st.ok()) return st.error();
  std::size_t total = 0;
  for (const auto& p : pieces) total += p.data.size();
  if (refuses(total)) return base::Error::of(ErrInputFull);
  noteAdded();
  unit u;
  u.ticket = ++nextTicket_;
  u.pieces.assign(std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  u.done = std::move(done);
  const std::uint64_t ticket = u.ticket;
  queued_ += total;
  units_.push_back(std::move(u));
  startDrain(l);
  return ticket;
}

bool InputQueue::Withdraw(std::uint64_t ticket) {
  std::vector<unit> taken;
  {
    std::lock_guard l(mu_);
    auto it = std::find_if(units_.begin(), units_.end(), [&](const unit& u) { return u.ticket == ticket; });
    if (it == units_.end()) return false;
    // Its last bytes are being written right now: it is about to finish, not to be dropped.
    if (it == units_.begin() && draining_ && writing_ && it->pieces.empty()) return false;
    // Subtracts only what remains: if 4096 of 10000 bytes were already handed over, 5904 come off.
    for (const auto& p : it->pieces) queued_ -= p.data.size();
    taken.push_back(std::move(*it));
    units_.erase(it);
    ++flushes_;
  }
  changed_.notify_all();
  finish(std::move(taken), base::Error::of(ErrInputDropped));
  return true;
}

// The caller must hold mu_, and passes the units to finish after releasing it.
std::vector<InputQueue::unit> InputQueue::takeAll() {
  std::vector<unit> taken(std::make_move_iterator(units_.begin()), std::make_move_iterator(units_.end()));
  units_.clear();
  queued_ = 0;
  ++flushes_;
  return taken;
}

void InputQueue::Flush() {
  std::vector<unit> taken;
  {
    std::lock_guard l(mu_);
    taken = takeAll();
  }
  changed_.notify_all();
  finish(std::move(taken), base::Error::of(ErrInputDropped));
}

void InputQueue::Close() {
  std::vector<unit> taken;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    taken = takeAll();
  }
  changed_.notify_all();
  finish(std::move(taken), base::Error::of(ErrClosed));
}

std::size_t InputQueue::Queued() {
  std::lock_guard l(mu_);
  return queued_;
}

// Callbacks run without mu_ held, so they may call back into the queue.
void InputQueue::finish(std::vector<unit> ended, const base::Status& outcome) {
  for (auto& u : ended) {
    if (u.done) u.done(outcome);
  }
}

void InputQueue::startDrain(std::unique_lock<std::mutex>&) {
  if (draining_ || writing_ || closed_ || units_.empty()) return;
  draining_ = true;
  // The captured shared_ptr keeps the queue alive until the detached thread ends, so the queue
  // must be owned by a shared_ptr.
  std::thread([self = shared_from_this()] { self->drain(); }).detach();
}

void InputQueue::drain() {
#ifdef __linux__
  pthread_setname_np(pthread_self(), "input-write");
#endif
  std::unique_lock l(mu_);
  for (;;) {
    if (closed_ || units_.empty()) {
      // Cleared under the same lock that saw the queue empty, so input added later starts a new
      // thread.
      draining_ = false;
      return;
    }
    unit& u = units_.front();
    // A unit stays at the front until its last write returns; having no pieces left then means
    // success.
    if (u.pieces.empty()) {
      Done done = std::move(u.done);
      units_.pop_front();
      if (done) {
        l.unlock();
        done(base::Status{});
        l.lock();
      }
      continue;
    }
    InputPiece& p = u.pieces.front();
    if (p.pauseBefore.count() > 0) {
      const std::uint64_t seen = flushes_;
      const auto until = std::chrono::steady_clock::now() + p.pauseBefore;
      // A flush, a withdrawal or a close may have changed the front: look again from the top.
      if (changed_.wait_until(l, until, [&] { return closed_ || flushes_ != seen; })) continue;
      // With the pause zeroed, the next pass writes the bytes instead of waiting again.
      units_.front().pieces.front().pauseBefore = std::chrono::milliseconds(0);
      continue;
    }
    // Copied because the unit may be withdrawn or flushed while the lock is released.
    const std::uint64_t ticket = u.ticket;
    // A piece of 10000 bytes goes out as 4096, 4096 and 1808.
    const std::size_t n = std::min(inputSlice, p.data.size());
    std::string slice = p.data.substr(0, n);
    p.data.erase(0, n);
    queued_ -= n;
    if (p.data.empty()) u.pieces.pop_front();
    writing_ = true;
    l.unlock();
    auto wrote = pty_->Write(slice);
    l.lock();
    writing_ = false;
    if (wrote) {
      moved_ = Clock::now();
      continue;
    }
    // A failed terminal write is final: this unit and everything behind it fail with it, and
    // input nobody waits for reports it on the next call.
    std::vector<unit> taken = takeAll();
    // If the failed unit has no callback or was removed during the write, nobody would hear of the
    // error, so it is kept in lost_.
    const bool waited = std::any_of(taken.begin(), taken.end(), [&](const unit& t) { return t.ticket == ticket && t.done; });
    if (!waited && !closed_) lost_ = wrote.error();
    l.unlock();
    changed_.notify_all();
    finish(std::move(taken), wrote.error());
    l.lock();
  }
}

}  // namespace tolvane::pty
