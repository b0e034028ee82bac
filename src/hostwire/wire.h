#pragma once
// The fixed numbers and error identities of the link between the service and the PTY host, and
// the check of the host's socket path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace tolvane::hostwire {

// Both sides compare it for exact equality; there is no minor number and no negotiation.
inline constexpr int64_t protocolMajor = 1;

// Frame layout: kind (1 byte), seq (8 bytes, big-endian), length (4 bytes, big-endian), payload.
inline constexpr std::size_t frameHeaderSize = 13;
inline constexpr uint32_t maxFramePayload = 4194304;  // 4 MiB; this length itself is allowed
inline constexpr uint8_t kindOutput = 0;
inline constexpr uint8_t kindEnd = 1;  // every other kind reads as output

// The most a unix socket address holds here and on macOS; bind cuts a longer path short silently.
inline constexpr std::size_t maxSocketPath = 103;

// A JSON message never contains a raw newline, so each one is a line. No legitimate message comes
// near this size (terminal input is the biggest); it only bounds what a broken peer can make a
// reader buffer.
inline constexpr std::size_t maxLineBytes = 64u << 20;

inline const base::Sentinel ErrFrameTooLarge{"hostwire: frame too large"};
// The peer closed the connection between two messages or frames.
inline const base::Sentinel ErrEOF{"EOF"};
// The peer closed the connection part-way through a message or frame.
inline const base::Sentinel ErrUnexpectedEOF{"unexpected EOF"};
// A JSON message did not parse, had a value of the wrong type or lacked a key every sender writes.
inline const base::Sentinel ErrBadMessage{"hostwire: bad message"};
inline const base::Sentinel ErrLineTooLong{"hostwire: message line too long"};

// Empty paths and paths the socket address cannot hold are refused before binding.
base::Status CheckSocketPath(std::string_view path);

}  // namespace tolvane::hostwire
