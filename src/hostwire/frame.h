#pragma once
// Binary output frames: the encoding side. Reading is the Decoder's job (decoder.h).
#include <array>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hostwire/wire.h"

namespace tolvane::hostwire {

struct Frame {
  uint8_t Kind = kindOutput;
  uint64_t Seq = 0;
  std::string Data;  // raw terminal output, exactly as read from the terminal

  bool isEnd() const { return Kind == kindEnd; }
  bool operator==(const Frame&) const = default;
};

// A frame still in its reader's buffer (Decoder::peekFrame).
struct FrameView {
  uint8_t Kind = kindOutput;
  uint64_t Seq = 0;
  std::string_view Data;

  bool isEnd() const { return Kind == kindEnd; }
};

using FrameHeader = std::array<char, frameHeaderSize>;

FrameHeader encodeFrameHeader(uint8_t kind, uint64_t seq, uint32_t length);

// The error for a payload of `length` bytes: "hostwire: frame too large: <length> bytes",
// wrapping ErrFrameTooLarge.
base::Error frameTooLarge(uint64_t length);

// Appends one whole frame to `out`, for callers that batch several frames into one write.
// A payload over maxFramePayload appends nothing and returns ErrFrameTooLarge.
base::Status AppendFrame(std::string& out, uint8_t kind, uint64_t seq, std::string_view data);

// Writes everything it is given or fails.
template <class W>
concept ByteWriter = requires(W w, std::string_view bytes) {
  { w(bytes) } -> std::convertible_to<base::Status>;
};

// Writes the header in one write and then, only when there is a payload, the payload in a
// second one; an empty frame is therefore exactly one write of 13 bytes. A payload over
// maxFramePayload writes nothing and returns ErrFrameTooLarge (not wrapped). The first write
// error is returned unchanged.
template <ByteWriter W>
base::Status WriteFrame(W&& write, uint8_t kind, uint64_t seq, std::string_view data) {
  if (data.size() > maxFramePayload) return base::Error::of(ErrFrameTooLarge);
  const FrameHeader header = encodeFrameHeader(kind, seq, static_cast<uint32_t>(data.size()));
  base::Status st = write(std::string_view(header.data(), header.size()));
  if (!st.ok() || data.empty()) return st;
  return write(data);
}

}  // namespace tolvane::hostwire
