#pragma once
// The link over an Asio unix-domain socket, for coroutines. Every read goes through the
// connection's one Decoder, so bytes that arrived behind a line or a frame are kept for the next
// call; a read may therefore be cancelled (for a deadline, say) without losing anything.
//
// One reader and one writer at a time per socket: these are composed operations, and two of the
// same direction must not overlap. Byte and text arguments must stay alive until the operation
// completes (co_await them at once). Build them in a named variable rather than as a temporary in
// the co_await expression: g++ 12 destroys some temporaries of a co_await expression twice.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "hostwire/decoder.h"
#include "hostwire/frame.h"

namespace tolvane::hostwire {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// An Asio error as an error value; system errors keep their errno (ECANCELED for a cancelled
// operation, ECONNRESET, EPIPE, ...) and the end of input becomes ErrEOF.
base::Error ioError(const boost::system::error_code& ec);

// Writes the frame's 13-byte header and payload with one gathered write; an empty frame is one
// write of the header alone. A payload over maxFramePayload writes nothing and returns
// ErrFrameTooLarge.
asio::awaitable<base::Status> WriteFrame(Socket& socket, uint8_t kind, uint64_t seq, std::string_view data);

// Reads the next whole frame. The end of input gives ErrEOF between frames and ErrUnexpectedEOF
// inside one; a header announcing more than maxFramePayload fails at once, wrapping
// ErrFrameTooLarge.
asio::awaitable<base::Result<Frame>> ReadFrame(Socket& socket, Decoder& dec);

// Writes `line` (one message from encodeLine, newline included) completely.
asio::awaitable<base::Status> WriteLine(Socket& socket, std::string_view line);

// Reads the next JSON line, without its newline; as ReadFrame for the end of input.
asio::awaitable<base::Result<std::string>> ReadLine(Socket& socket, Decoder& dec);

}  // namespace tolvane::hostwire
