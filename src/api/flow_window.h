#pragma once
// Flow control of one terminal view by acknowledgement. A browser's WebSocket has no
// back-pressure: without this, a view busy drawing is still sent everything its terminal
// produces, and the page spends its time receiving output it never shows (and the other views'
// keystrokes wait behind it). A view that acknowledges the frames it has written to its screen is
// sent at most a window of output bytes beyond its last acknowledgement; what it is not sent stays
// in the session's ring, where the view continues once it has drained.
//
// Plain bookkeeping, touched by the connection's tasks on its strand and, under the connection's
// send lock, by the terminal's read thread when it sends a frame directly.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace tolvane::api {

// Output bytes a view may have in flight beyond its last acknowledgement. A quarter of the ring:
// a view that keeps up never waits on it, and one that does not holds little in its socket.
inline constexpr std::size_t flowWindowBytes = 262144;
// What every frame in flight costs besides its bytes, so that output read a byte at a time cannot
// make the list of unacknowledged frames a hundred thousand entries long.
inline constexpr std::size_t flowFrameCharge = 64;

class FlowWindow {
 public:
  explicit FlowWindow(std::size_t window = flowWindowBytes, std::size_t frameCharge = flowFrameCharge)
      : window_(window), frameCharge_(frameCharge) {}

  // Whether the view ever acknowledged: a view that never does is sent everything, as always.
  bool On() const { return on_; }
  // The view has written every frame up to `seq`; the first call switches the window on.
  void Ack(std::uint64_t seq);
  // The view was told to start over: it drops what it holds and has not written yet, so nothing
  // sent before counts against the window any more.
  void Restart();
  // A frame of `bytes` was handed to the writer. Frames are sent in rising sequence order.
  void Sent(std::uint64_t seq, std::size_t bytes);

  // Whether a frame of `bytes` (and its charge) may be sent now: always while off, and always when nothing is
  // outstanding (a frame larger than the window must not stall the view for good).
  bool Fits(std::size_t bytes) const;
  // Whether a view held back has drained enough to be sent more: at most half the window
  // outstanding, so it is resumed in a few large steps rather than frame by frame.
  bool Drained() const { return outstanding_ <= window_ / 2; }
  // The bytes that may still be sent before the window is full.
  std::size_t Room() const { return outstanding_ >= window_ ? 0 : window_ - outstanding_; }
  std::size_t Outstanding() const { return outstanding_; }

 private:
  struct Unacked {
    std::uint64_t seq;
    std::size_t bytes;
  };
  void forgetOldest();

  const std::size_t window_;
  const std::size_t frameCharge_;
  bool on_ = false;
  std::deque<Unacked> unacked_;  // frames sent and not acknowledged, oldest first
  std::size_t outstanding_ = 0;  // their bytes and charges
};

}  // namespace tolvane::api
