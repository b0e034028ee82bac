#pragma once
// The sending side of one stream connection, attached to its session. The session's reader
// thread hands it every frame: while the connection has nothing waiting, the
// frame goes straight onto the socket with one non-blocking gathered write (header and bytes), so
// a keystroke's echo costs no wake-up of the connection's task. When the socket would block, or
// the task is still sending, the frame waits in a drop-oldest queue bounded like any other
// subscriber's, and the task sends what waits in batches. The reader never waits: a socket that
// takes only part of a frame keeps the rest for the task, which sends it first.
//
// The task owns the socket's writes from construction (the replay goes first) until its first
// take that finds nothing waiting; from then on the two take turns under the sink's lock.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "pty/fanout.h"
#include "sync/wakeup.h"

namespace tolvane::holdfast {

class StreamSink {
 public:
  // `fd` is the connection's socket: it must stay open while the sink is attached to a session.
  // The queue holds at most `frames` frames and `bytes` of them.
  StreamSink(int fd, std::size_t frames, std::size_t bytes);
  ~StreamSink();
  StreamSink(const StreamSink&) = delete;
  StreamSink& operator=(const StreamSink&) = delete;

  // The reader's side: never blocks.
  void deliver(const pty::OutputFrame& frame) noexcept;

  // The task's side. Frames up to `seq` (the replay's last) are skipped from now on.
  void skipThrough(std::uint64_t seq);
  // Appends what waits to `batch`: the rest of a frame the reader began, then queued frames, up to
  // about `limit` bytes. When that is nothing and `keep` is false, the reader may write to the
  // socket again; otherwise the task owns the socket's writes until its next take.
  base::Status take(std::string& batch, std::size_t limit, bool keep);
  // The sequence number of the last frame sent or taken.
  std::uint64_t last();
  // Notified whenever something waits for the task.
  sync::Wakeup& wake() { return wake_; }
  std::size_t queued() const { return queue_.size(); }

 private:
  const int fd_;
  std::mutex mu_;           // guards taskOwns_, rest_, last_; held by deliver across its write
  bool taskOwns_ = true;    // the task has bytes to send or is sending them
  std::string rest_;        // what the socket did not take of the reader's last frame
  std::uint64_t last_ = 0;  // the newest frame sent, begun or taken
  pty::FrameQueue queue_;
  sync::Wakeup wake_;
};

}  // namespace tolvane::holdfast
