#pragma once
// The numbered output history of one terminal. Every read of the terminal becomes one frame with
// the next sequence number; the ring keeps the most recent frames (and the most recent bytes)
// within a byte budget, so a viewer that connects late or reconnects is sent what it missed after
// the last number it has, and is told whether that history is complete.
//
// Used unchanged by the service's sessions and the PTY host's sessions.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::pty {

// An immutable, shared byte buffer: one exact-size allocation, shared by the ring and every
// subscriber without copying. Nobody can change the bytes once made, which is what lets a frame
// be handed to many readers (and a replay be a list of frames rather than copied bytes).
class Bytes {
 public:
  Bytes() = default;
  // One allocation of exactly data.size() bytes (none for empty data).
  static Bytes copyOf(std::string_view data) {
    Bytes b;
    if (data.empty()) return b;
    auto p = std::make_shared_for_overwrite<char[]>(data.size());
    std::memcpy(p.get(), data.data(), data.size());
    b.p_ = std::move(p);
    b.n_ = data.size();
    return b;
  }

  const char* data() const { return p_.get(); }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::string_view view() const { return {p_.get(), n_}; }
  std::string str() const { return std::string(view()); }
  // Whether two values share the same storage (tests use it to check nothing was copied).
  bool sameBuffer(const Bytes& o) const { return p_ == o.p_; }

 private:
  std::shared_ptr<const char[]> p_;
  std::size_t n_ = 0;
};

struct OutputFrame {
  std::uint64_t Seq = 0;  // 1 for a ring's first frame, then +1 per frame
  Bytes Data;             // the bytes of one read of the terminal
};

struct RingStats {
  std::int64_t BytesRead = 0;  // bytes ever recorded
  std::size_t Bytes = 0;       // bytes held in the byte history
  std::size_t Capacity = 0;    // the byte budget
  std::uint64_t Seq = 0;       // sequence number of the last frame recorded
  std::size_t Frames = 0;      // frames retained
};

struct Replay {
  std::vector<OutputFrame> Frames;  // retained frames after the asked-for number, oldest first
  bool Complete = true;             // nothing between that number and the first frame was dropped
  std::uint64_t Newest = 0;         // Seq of the last frame ever recorded (0: none yet)
};

inline constexpr std::int64_t defaultRingCapacity = 1048576;
inline constexpr std::size_t noReplayLimit = static_cast<std::size_t>(-1);
// What one retained frame costs besides its bytes: its slot in the frame array (which may be up to
// half empty after growing) and its buffer's allocation with the shared count. The byte budget
// charges it to every frame, so that output arriving a byte at a time, a frame per byte, holds
// no more memory than the budget says, rather than a hundred times more.
inline constexpr std::size_t frameOverhead = 2 * sizeof(OutputFrame) + 48;

class Ring {
 public:
  // A capacity of zero or less means defaultRingCapacity. The byte history's storage is reserved
  // at full capacity here; its pages are only touched as output arrives.
  explicit Ring(std::int64_t capacity);
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  // Appends one frame holding `data` (kept, not copied) and returns it. Frames are evicted whole,
  // oldest first, while the retained frames (their bytes plus frameOverhead each) exceed the
  // budget; a chunk that does not fit the budget on its own is returned but not retained.
  OutputFrame Record(Bytes data);
  // The retained frames with Seq > seq, and whether the history after `seq` is complete: true
  // when nothing is retained, when seq is 0, or when the oldest retained frame is at most seq + 1.
  // With `maxBytes`, the frames stop before the first one that would take their bytes past it
  // (the first frame is always given, so a replay never stalls on one large frame).
  Replay ReplayFrom(std::uint64_t seq, std::size_t maxBytes = noReplayLimit) const;
  // The newest retained frames whose bytes fit `maxBytes` (at least the newest one), oldest
  // first: where a view that fell out of the history starts again, from the latest output.
  // Complete is false when frames before them are retained but left out.
  Replay ReplayNewest(std::size_t maxBytes) const;
  // The Seq of the oldest retained frame, or 0 when none is retained.
  std::uint64_t FirstSeq() const;
  RingStats Stats() const;
  // An identifier of this ring, made afresh for every ring: sequence numbers mean something only
  // together with it, since a terminal started again gets a new ring counting from 1 again.
  const std::string& ID() const { return id_; }
  // The byte history, oldest byte first: the last min(written, capacity) bytes recorded.
  std::string Tail() const;

 private:
  // Frames live in a circular array that only grows (doubling), so recording costs no
  // allocation once the ring has seen its busiest mix of frame sizes.
  const OutputFrame& frameAt(std::size_t i) const { return frames_[(head_ + i) % frames_.size()]; }
  // Copies of the retained frames [from, to) into `r`. Called with mu_ held.
  void copyFrames(Replay& r, std::size_t from, std::size_t to) const;
  void popOldestFrame();
  void pushFrame(OutputFrame f);
  void appendHistory(std::string_view data);

  const std::string id_;
  mutable std::mutex mu_;  // guards every field below; held by each operation throughout
  const std::size_t capacity_;
  std::unique_ptr<char[]> buf_;  // circular byte history of capacity_ bytes
  std::size_t bufStart_ = 0;     // index of the oldest held byte
  std::size_t bufLen_ = 0;
  std::int64_t written_ = 0;
  std::uint64_t nextSeq_ = 0;
  std::vector<OutputFrame> frames_;
  std::size_t head_ = 0;        // index of the oldest retained frame in frames_
  std::size_t count_ = 0;       // retained frames
  std::size_t frameBytes_ = 0;  // what the retained frames cost: their bytes and their overhead
};

std::unique_ptr<Ring> NewRing(std::int64_t capacity);

}  // namespace tolvane::pty
