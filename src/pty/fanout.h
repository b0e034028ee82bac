#pragma once
// Hands every new output frame to each live subscriber without ever blocking the terminal's read
// thread. Each subscriber has its own bounded queue; when it is full the oldest queued frame is
// discarded for the new one, so a slow viewer loses its oldest backlog (it sees a jump in Seq)
// and never slows the terminal or the other viewers.
//
// A subscriber waits on its queue together with its other events through a sync::Wakeup:
//
//   auto q = fanout.Subscribe();
//   sync::Wakeup wake;
//   sync::Watch w(*q, wake);
//   ... while (auto f = q->tryPop()) send(*f); co_await wake.wait(); ...
//   fanout.Unsubscribe(q);
//
// A consumer that needs both the history and the live frames subscribes first, then replays
// from the ring, and skips live frames whose Seq is not above the last one replayed.
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "pty/ring.h"
#include "sync/drop_queue.h"

namespace tolvane::pty {

using FrameQueue = sync::DropQueue<OutputFrame>;

inline constexpr std::size_t defaultFanoutBuffer = 256;
// What one subscriber's queue may hold besides its frame count: 256 frames of one 4 KiB read
// each. Frames are up to 64 KiB when output piles up, and a stalled subscriber must not hold 16
// times more; each frame is charged its bytes and the ring's per-frame overhead.
inline constexpr std::size_t subscriberQueueBytes = 1048576;

// A subscriber that can take a frame at once, on the read thread, instead of having it queued
// (a view that sends small frames straight to its socket). It is offered a frame only while its
// queue is empty, under the fanout's lock, and must never block; false queues the frame as usual.
class DirectSink {
 public:
  virtual bool take(const OutputFrame& frame) = 0;

 protected:
  ~DirectSink() = default;
};

class Fanout {
 public:
  // Every queue this fanout creates holds `buffer` frames (at least 1) and at most `bytes` of
  // them (their frameOverhead included); the newest frame is always queued.
  explicit Fanout(std::size_t buffer, std::size_t bytes = subscriberQueueBytes);
  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // A new queue, added to the set. It is never closed by the fanout. With `direct`, frames are
  // offered to it first while the queue is empty.
  std::shared_ptr<FrameQueue> Subscribe(std::shared_ptr<DirectSink> direct = nullptr);
  // Removes the queue from the set. It stays open and keeps what it holds; it receives nothing
  // more, and its direct sink is never called again once this returns.
  void Unsubscribe(const std::shared_ptr<FrameQueue>& q);
  // Offers the frame to every subscriber, discarding a full queue's oldest frame. Never blocks
  // and allocates nothing: the frame's buffer is shared, not copied.
  void Send(const OutputFrame& frame);
  std::size_t Subscribers() const;

 private:
  const std::size_t buffer_;
  const std::size_t bytes_;
  struct Subscriber {
    std::shared_ptr<FrameQueue> queue;
    std::shared_ptr<DirectSink> direct;
  };
  mutable std::mutex mu_;  // guards subs_; Send holds it for the whole (non-blocking) iteration
  std::vector<Subscriber> subs_;
};

std::unique_ptr<Fanout> NewFanout(std::size_t buffer);

}  // namespace tolvane::pty
