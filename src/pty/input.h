#pragma once
// The input side of one terminal: bytes go to the terminal in the order they were sent, and a
// program that does not read its input holds up nobody but its own writers.
//
// Send writes what the terminal takes at once on the caller's thread (the common case: a
// keystroke) and queues the rest; Queue always queues. A thread of the queue's own drains the
// queue with the terminal's waiting Write, in slices, so a pause, a withdrawal, a flush or a
// close takes effect between slices. The thread exists only while there is something to drain.
// The queue is bounded in bytes, and a queue that has not moved for a while (its program does not
// read) takes nothing more: such input is refused at once, never waited for.
//
// Errors of queued writes that nobody waits for are kept and returned by the next Send or Queue,
// which is how a caller learns that earlier input was not delivered.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pty/config.h"

namespace tolvane::pty {

// The refusal of input beyond a terminal's queue bound.
inline const base::Sentinel ErrInputFull{"input queue is full: the program is not reading its input"};
// The outcome of queued input that was taken back (Withdraw) or dropped (Flush) before it was written.
inline const base::Sentinel ErrInputDropped{"input dropped before it was written"};

// Bytes of input one terminal may hold queued.
inline constexpr std::size_t inputQueueCapacity = 1024 * 1024;
// A queue whose writes have made no progress for this long refuses more input.
inline constexpr std::chrono::milliseconds inputStallLimit{2000};
// The most the drain thread hands the terminal in one write.
inline constexpr std::size_t inputSlice = 4096;

// One part of queued input: a pause, then bytes.
struct InputPiece {
  std::chrono::milliseconds pauseBefore{0};
  std::string data;
};

class InputQueue : public std::enable_shared_from_this<InputQueue> {
 public:
  // Called once with the outcome of queued input: success once all of it reached the terminal,
  // else the write error, ErrInputDropped or ErrClosed. Runs on the drain thread or the caller's.
  using Done = std::function<void(base::Status)>;

  InputQueue(std::shared_ptr<Pty> pty, std::size_t capacity, std::chrono::milliseconds stallLimit);
  ~InputQueue();
  InputQueue(const InputQueue&) = delete;
  InputQueue& operator=(const InputQueue&) = delete;

  // Writes what the terminal takes at once when nothing is queued, and queues the rest. Errors:
  // ErrClosed, ErrInputFull (the bound is reached or the queue is stuck; nothing of `data` is
  // sent), an earlier queued write's error, or the terminal's own.
  base::Status Send(std::string_view data);
  // Queues the pieces as one unit (nothing else comes between them) and returns its ticket;
  // `done` learns the outcome. Errors as for Send, and then `done` is not called.
  base::Result<std::uint64_t> Queue(std::vector<InputPiece> pieces, Done done);
  // Takes back what of the unit is not written yet; its `done` gets ErrInputDropped. False when the
  // unit had already finished.
  bool Withdraw(std::uint64_t ticket);
  // Drops everything not yet written (an interrupt must not wait behind input nobody reads).
  void Flush();
  // Drops everything and refuses all later input with ErrClosed.
  void Close();
  // Bytes waiting to be written.
  std::size_t Queued();

 private:
  struct unit {
    std::uint64_t ticket = 0;
    std::deque<InputPiece> pieces;
    Done done;
  };

  void drain();
  void startDrain(std::unique_lock<std::mutex>& held);
  // Ends units with `outcome`, outside the lock.
  static void finish(std::vector<unit> ended, const base::Status& outcome);
  std::vector<unit> takeAll();
  // Why nothing can be queued at all: closed, or a queued write that failed since the last call
  // (said once, to the next caller).
  base::Status unusable();
  // Whether input must be refused: over the bound, or waiting behind writes that do not move.
  bool refuses(std::size_t more) const;
  // Notes the start of a wait when input is added to an idle queue.
  void noteAdded();

  const std::shared_ptr<Pty> pty_;
  const std::size_t capacity_;
  const std::chrono::milliseconds stallLimit_;

  std::mutex mu_;                    // guards every field below it
  std::condition_variable changed_;  // wakes a pause: the queue was flushed or closed
  std::deque<unit> units_;
  std::size_t queued_ = 0;
  std::uint64_t nextTicket_ = 0;
  bool writing_ = false;   // a Send or the drain thread is handing bytes to the terminal
  bool draining_ = false;  // the drain thread runs
  bool closed_ = false;
  std::uint64_t flushes_ = 0;                    // counts Flush and Withdraw, so a pause notices them
  std::optional<base::Error> lost_;              // a queued write failed and nobody waited for it
  std::chrono::steady_clock::time_point moved_;  // the last progress of a queued write
};

std::shared_ptr<InputQueue> NewInputQueue(std::shared_ptr<Pty> pty, std::size_t capacity = inputQueueCapacity,
                                          std::chrono::milliseconds stallLimit = inputStallLimit);

// Whether `err` is a refusal for a full or stuck input queue, here or in the PTY host (whose
// errors arrive as text).
bool isInputFull(const base::Error& err);

}  // namespace tolvane::pty
