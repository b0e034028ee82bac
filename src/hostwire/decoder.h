#pragma once
// Reading the host link: one buffer per connection that turns the bytes read so far into whole
// JSON lines and whole frames, and keeps whatever follows for the next call. A stream connection
// carries JSON lines and then frames on the same socket, so the bytes read together with a line
// must stay here for the frames: every read of a connection goes through its one Decoder.
//
// The Decoder does no I/O. Callers read into prepare()'s space and commit() what arrived, or
// feed() bytes they already have; ReadFrame and ReadLine below loop over a read function, and
// asio_io.h / fd_io.h provide them for sockets and descriptors.
#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hostwire/frame.h"
#include "hostwire/wire.h"

namespace tolvane::hostwire {

class Decoder {
 public:
  explicit Decoder(std::size_t maxLine = maxLineBytes) : maxLine_(maxLine) {}

  // Space for at least `n` more bytes, valid until the next call to any other method.
  std::span<char> prepare(std::size_t n);
  // Makes the first `n` bytes written into prepare()'s space part of the input.
  void commit(std::size_t n);
  void feed(std::string_view bytes);

  // The next whole frame, or nothing while it has not fully arrived. A header announcing more
  // than maxFramePayload is an error ("%w: %d bytes" around ErrFrameTooLarge) as soon as the
  // header is complete; the stream cannot be resynchronised after it.
  base::Result<std::optional<Frame>> nextFrame();
  // The same without taking the frame out or copying its payload: a view into the buffer, valid
  // until the next call of any method but peekFrame; dropFrame() takes it out.
  base::Result<std::optional<FrameView>> peekFrame();
  void dropFrame();
  // The next JSON line without its newline, or nothing while its newline has not arrived. White
  // space between messages is skipped. A line longer than the limit is an error (ErrLineTooLong).
  base::Result<std::optional<std::string>> nextLine();

  // The error to report when the input ends now: ErrEOF when nothing is pending, otherwise
  // ErrUnexpectedEOF (the peer stopped part-way through a frame or a line).
  base::Error endOfInput() const;

  // How many bytes the next read should have room for to complete the pending frame.
  std::size_t frameReadSize() const;

  std::string_view buffered() const { return {buf_.get() + begin_, end_ - begin_}; }

 private:
  void consume(std::size_t n);

  std::unique_ptr<char[]> buf_;
  std::size_t cap_ = 0;
  std::size_t begin_ = 0;    // first unread byte
  std::size_t end_ = 0;      // one past the last byte read
  std::size_t scanned_ = 0;  // bytes after begin_ known to hold no newline
  std::size_t maxLine_;
};

// One read of at most buffer.size() bytes: the count read, 0 at the end of input, or an error.
template <class R>
concept ReadSome = requires(R r, std::span<char> buffer) {
  { r(buffer) } -> std::convertible_to<base::Result<std::size_t>>;
};

inline constexpr std::size_t readChunk = 4096;

// Reads through `read` until `dec` holds a whole frame. Errors of `read` are returned unchanged;
// the end of input gives dec.endOfInput().
template <ReadSome R>
base::Result<Frame> ReadFrame(R&& read, Decoder& dec) {
  for (;;) {
    auto f = dec.nextFrame();
    if (!f.ok()) return f.error();
    if (f->has_value()) return std::move(**f);
    base::Result<std::size_t> n = read(dec.prepare(dec.frameReadSize()));
    if (!n.ok()) return n.error();
    if (*n == 0) return dec.endOfInput();
    dec.commit(*n);
  }
}

// Reads through `read` until `dec` holds a whole line; as ReadFrame otherwise.
template <ReadSome R>
base::Result<std::string> ReadLine(R&& read, Decoder& dec) {
  for (;;) {
    auto l = dec.nextLine();
    if (!l.ok()) return l.error();
    if (l->has_value()) return std::move(**l);
    base::Result<std::size_t> n = read(dec.prepare(readChunk));
    if (!n.ok()) return n.error();
    if (*n == 0) return dec.endOfInput();
    dec.commit(*n);
  }
}

}  // namespace tolvane::hostwire
