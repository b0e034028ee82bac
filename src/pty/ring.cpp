/*
 * Keeps the same output twice under one lock: as a circular buffer of the latest bytes, and as a
 * circular array of numbered frames that share their buffers with readers. `Record` feeds both and
 * then evicts old frames; the replays read the frames and `Tail` reads the bytes. The two are
 * trimmed separately, so a chunk too large to stay as a frame still leaves its end in the byte
 * history. The private helpers take no lock and rely on their caller holding it.
 */
#include "pty/ring.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace tolvane::pty {

namespace {
// Must not be zero: growth doubles this number, and slot indexes are remainders by it.
constexpr std::size_t initialFrameSlots = 16;

// 128 random bits as 32 hex digits. Rings are made rarely (once per terminal start), so a fresh
// random_device read per ring costs nothing that matters.
std::string newRingID() {
  std::random_device rd;
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 4; i++) {
    std::uint32_t v = rd();
    // Takes the lowest four bits first, so 0x1234abcd is written as "dcba4321".
    for (int j = 0; j < 8; j++, v >>= 4) out.push_back(hex[v & 0xf]);
  }
  return out;
}
}  // namespace

// `capacity_` is declared before `buf_` and so is already set when the allocation reads it.
Ring::Ring(std::int64_t capacity)
    : id_(newRingID()),
      capacity_(capacity <= 0 ? static_cast<std::size_t>(defaultRingCapacity) : static_cast<std::size_t>(capacity)),
      // Not value-initialised on purpose: untouched pages cost an idle session nothing.
      buf_(new char[capacity_]),
      frames_(initialFrameSlots) {}

std::unique_ptr<Ring> NewRing(std::int64_t capacity) { return std::make_unique<Ring>(capacity); }

void Ring::appendHistory(std::string_view data) {
  if (data.empty()) return;  // an empty frame has no storage to copy from
  // Only the end of such a chunk can survive. With a capacity of 8, 16 bytes are copied from
  // offset 8 on.
  if (data.size() >= capacity_) {
    std::memcpy(buf_.get(), data.data() + (data.size() - capacity_), capacity_);
    bufStart_ = 0;
    bufLen_ = capacity_;
    return;
  }
  // With capacity 8, start 0 and 6 bytes held, 5 new bytes begin at index 6: two fit before the
  // end and three wrap to the front. The length becomes 11, so the start moves on by 3 and the
  // length is cut to 8.
  std::size_t end = (bufStart_ + bufLen_) % capacity_;
  std::size_t first = std::min(data.size(), capacity_ - end);
  std::memcpy(buf_.get() + end, data.data(), first);
  std::memcpy(buf_.get(), data.data() + first, data.size() - first);
  bufLen_ += data.size();
  if (bufLen_ > capacity_) {
    bufStart_ = (bufStart_ + (bufLen_ - capacity_)) % capacity_;
    bufLen_ = capacity_;
  }
}

void Ring::pushFrame(OutputFrame f) {
  if (count_ == frames_.size()) {
    std::vector<OutputFrame> grown(frames_.size() * 2);
    // Lays the frames out oldest first. The old size must still be in force here, which is why the
    // swap comes after the loop.
    for (std::size_t i = 0; i < count_; i++) grown[i] = std::move(frames_[(head_ + i) % frames_.size()]);
    frames_.swap(grown);
    head_ = 0;
  }
  frames_[(head_ + count_) % frames_.size()] = std::move(f);
  count_++;
}

void Ring::popOldestFrame() {
  OutputFrame& f = frames_[head_];
  // Taken off before the reset below, which sets the size to zero. The caller makes sure a frame
  // is there.
  frameBytes_ -= f.Data.size() + frameOverhead;
  f = OutputFrame{};  // release the buffer now, not when the slot is reused
  head_ = (head_ + 1) % frames_.size();
  count_--;
}

OutputFrame Ring::Record(Bytes data) {
  std::lock_guard l(mu_);
  // History and count read `data` before it is moved into the frame.
  appendHistory(data.view());
  written_ += static_cast<std::int64_t>(data.size());
  nextSeq_++;
  OutputFrame f{nextSeq_, std::move(data)};
  frameBytes_ += f.Data.size() + frameOverhead;
  // Stores a copy that shares the buffer, so the frame returned stays whole even if the loop below
  // evicts it at once.
  pushFrame(f);
  while (frameBytes_ > capacity_ && count_ > 0) popOldestFrame();
  return f;
}

Replay Ring::ReplayFrom(std::uint64_t seq, std::size_t maxBytes) const {
  std::lock_guard l(mu_);
  Replay r;
  r.Newest = nextSeq_;
  if (count_ == 0) return r;
  std::uint64_t first = frameAt(0).Seq;
  // With frame 5 the oldest, 4 is complete and 3 is not, as frame 4 is gone. `first` is at least
  // 1, so the subtraction cannot wrap.
  r.Complete = seq == 0 || seq >= first - 1;
  // Retained sequence numbers are consecutive, so the frames to send start at a known index.
  std::size_t skip = seq < first ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(seq - first + 1, count_));
  // With frames 5 to 9 retained, 7 gives a skip of 3, and 20 is capped at 5, which leaves nothing
  // to send.
  std::size_t end = skip, bytes = 0;
  for (; end < count_; end++) {
    std::size_t n = frameAt(end).Data.size();
    if (end > skip && bytes + n > maxBytes) break;
    bytes += n;
  }
  copyFrames(r, skip, end);
  return r;
}

Replay Ring::ReplayNewest(std::size_t maxBytes) const {
  std::lock_guard l(mu_);
  Replay r;
  r.Newest = nextSeq_;
  if (count_ == 0) return r;
  std::size_t start = count_, bytes = 0;
  while (start > 0) {
    std::size_t n = frameAt(start - 1).Data.size();
    // For frames of 10 to 50 bytes and a limit of 90, 50 and 40 are taken and 30 is refused.
    if (start < count_ && bytes + n > maxBytes) break;
    bytes += n;
    start--;
  }
  r.Complete = start == 0;
  copyFrames(r, start, count_);
  return r;
}

void Ring::copyFrames(Replay& r, std::size_t from, std::size_t to) const {
  r.Frames.reserve(to - from);
  for (std::size_t i = from; i < to; i++) r.Frames.push_back(frameAt(i));
}

std::uint64_t Ring::FirstSeq() const {
  std::lock_guard l(mu_);
  return count_ == 0 ? 0 : frameAt(0).Seq;
}

RingStats Ring::Stats() const {
  std::lock_guard l(mu_);
  return RingStats{written_, bufLen_, capacity_, nextSeq_, count_};
}

std::string Ring::Tail() const {
  std::lock_guard l(mu_);
  std::string out;
  out.reserve(bufLen_);
  // The held bytes may wrap. With capacity 8, start 3 and 8 bytes held, five come from index 3 on
  // and three from the front.
  std::size_t first = std::min(bufLen_, capacity_ - bufStart_);
  out.append(buf_.get() + bufStart_, first);
  out.append(buf_.get(), bufLen_ - first);
  return out;
}

}  // namespace tolvane::pty
