/*
 * Takes bytes in at the tail of one growing buffer and hands JSON lines and binary frames out from
 * its head. Input enters through prepare() and commit(), or through feed(), which combines them;
 * consume() moves the head past whatever was taken. Lines and frames can follow one another
 * because both work on the same unread range, begin_ to end_. An incomplete message stays there
 * and gives an empty optional until more bytes are committed.
 */
#include "hostwire/decoder.h"

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace tolvane::hostwire {
namespace {

// A buffer this big is given back once it empties: a single huge frame or line should not pin
// its memory for the rest of a long-lived connection.
constexpr std::size_t keepCapacity = 256 * 1024;

// The cast to unsigned char keeps bytes of 0x80 and above from sign-extending over the higher
// ones. Bytes 01 02 give 258.
uint64_t readBE(const char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

base::Error lineTooLong(std::size_t limit) {
  return base::Error::wrapping(base::sprintf("%s: more than %zu bytes", ErrLineTooLong.text, limit),
                               base::Error::of(ErrLineTooLong));
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::span<char> Decoder::prepare(std::size_t n) {
  const std::size_t used = end_ - begin_;
  if (cap_ - end_ < n) {
    if (cap_ - used >= n && begin_ > 0) {
      // The two ranges can overlap, which memcpy does not allow.
      std::memmove(buf_.get(), buf_.get() + begin_, used);
    } else {
      // Doubling keeps repeated small reads from copying each time; with capacity 100, 10 unread
      // and n = 500, the sum wins and gives 510.
      const std::size_t newCap = std::max(used + n, cap_ * 2);
      auto fresh = std::make_unique_for_overwrite<char[]>(newCap);
      if (used > 0) std::memcpy(fresh.get(), buf_.get() + begin_, used);
      buf_ = std::move(fresh);
      cap_ = newCap;
    }
    begin_ = 0;
    end_ = used;
  }
  return {buf_.get() + end_, n};
}

void Decoder::commit(std::size_t n) { end_ += std::min(n, cap_ - end_); }

void Decoder::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  std::span<char> room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

void Decoder::consume(std::size_t n) {
  begin_ += n;
  // scanned_ counts from begin_, so it is void once begin_ moves.
  scanned_ = 0;
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (cap_ > keepCapacity) {
      buf_.reset();
      cap_ = 0;
    }
  }
}

base::Result<std::optional<FrameView>> Decoder::peekFrame() {
  const std::size_t have = end_ - begin_;
  if (have < frameHeaderSize) return std::optional<FrameView>{};
  const char* p = buf_.get() + begin_;
  const uint64_t length = readBE(p + 9, 4);
  // Checked before waiting for the payload, so a refused length never makes the buffer grow.
  if (length > maxFramePayload) return frameTooLarge(length);
  if (have < frameHeaderSize + length) return std::optional<FrameView>{};
  FrameView f;
  f.Kind = static_cast<uint8_t>(p[0]);
  f.Seq = readBE(p + 1, 8);
  f.Data = std::string_view(p + frameHeaderSize, length);
  return std::optional<FrameView>{f};
}

void Decoder::dropFrame() {
  if (end_ - begin_ < frameHeaderSize) return;
  const uint64_t length = readBE(buf_.get() + begin_ + 9, 4);
  consume(std::min<std::size_t>(frameHeaderSize + length, end_ - begin_));
}

base::Result<std::optional<Frame>> Decoder::nextFrame() {
  base::Result<std::optional<FrameView>> v = peekFrame();
  if (!v.ok()) return v.error();
  if (!v->has_value()) return std::optional<Frame>{};
  Frame f;
  f.Kind = (*v)->Kind;
  f.Seq = (*v)->Seq;
  f.Data.assign((*v)->Data);
  // Must follow the copy above: the view points into the buffer, which this may release.
  dropFrame();
  return std::optional<Frame>{std::move(f)};
}

base::Result<std::optional<std::string>> Decoder::nextLine() {
  // Skipping leading white space at once keeps endOfInput() exact: whatever remains after it is
  // the start of a message.
  std::size_t skip = 0;
  while (begin_ + skip < end_ && isJSONSpace(buf_[begin_ + skip])) skip++;
  if (skip > 0) consume(skip);
  const char* p = buf_.get() + begin_;
  const std::size_t have = end_ - begin_;
  // The search resumes where the last one stopped, so a line arriving in many pieces is scanned
  // once.
  const void* nl = have > scanned_ ? std::memchr(p + scanned_, '\n', have - scanned_) : nullptr;
  if (!nl) {
    scanned_ = have;
    // Exactly maxLine_ bytes are still allowed here, since the newline may come next.
    if (have > maxLine_) return lineTooLong(maxLine_);
    return std::optional<std::string>{};
  }
  const std::size_t len = static_cast<const char*>(nl) - p;
  if (len > maxLine_) return lineTooLong(maxLine_);
  std::string line(p, len);
  consume(len + 1);
  return std::optional<std::string>{std::move(line)};
}

base::Error Decoder::endOfInput() const { return base::Error::of(end_ == begin_ ? ErrEOF : ErrUnexpectedEOF); }

std::size_t Decoder::frameReadSize() const {
  const std::size_t have = end_ - begin_;
  if (have < frameHeaderSize) return readChunk;
  const uint64_t length = readBE(buf_.get() + begin_ + 9, 4);
  if (length > maxFramePayload) return readChunk;
  const std::size_t want = frameHeaderSize + length;
  // With only the header of a 10000-byte payload buffered, this gives 10013 - 13 = 10000, enough
  // for one read to finish the frame.
  return want > have ? std::max(readChunk, want - have) : readChunk;
}

}  // namespace tolvane::hostwire
