/*
 * Encodes frames as a 13-byte header, made of kind, sequence number and payload length, followed
 * by the raw payload, the layout that Decoder::peekFrame reads back.
 */
#include "hostwire/frame.h"

#include "base/log.h"

namespace tolvane::hostwire {

FrameHeader encodeFrameHeader(uint8_t kind, uint64_t seq, uint32_t length) {
  FrameHeader h;
  h[0] = static_cast<char>(kind);
  // Shifts run from 56 down to 0, so seq 258 ends in bytes 01 02.
  for (int i = 0; i < 8; i++) h[1 + i] = static_cast<char>(seq >> (56 - 8 * i));
  for (int i = 0; i < 4; i++) h[9 + i] = static_cast<char>(length >> (24 - 8 * i));
  return h;
}

base::Error frameTooLarge(uint64_t length) {
  return base::Error::wrapping(
      base::sprintf("%s: %llu bytes", ErrFrameTooLarge.text, static_cast<unsigned long long>(length)),
      base::Error::of(ErrFrameTooLarge));
}

base::Status AppendFrame(std::string& out, uint8_t kind, uint64_t seq, std::string_view data) {
  // Checked before the 32-bit cast and before out is touched.
  if (data.size() > maxFramePayload) return base::Error::of(ErrFrameTooLarge);
  const FrameHeader header = encodeFrameHeader(kind, seq, static_cast<uint32_t>(data.size()));
  out.append(header.data(), header.size());
  out.append(data);
  return base::Status::Ok();
}

}  // namespace tolvane::hostwire
