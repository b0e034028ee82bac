/*
 * Carries frames and text lines over a socket as coroutines. Both readers ask the decoder for a
 * complete message first and read from the socket only when it has none, so one read can serve
 * several calls. When input ends, the decoder decides which error that is, since it knows whether
 * a message was left half read.
 */
#include "hostwire/asio_io.h"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "sync/completion.h"

namespace tolvane::hostwire {
namespace {

using sync::useTuple;

// One read into the decoder's free space: 0 bytes and no error never happens on a stream socket,
// so a count of 0 here always comes with an error.
asio::awaitable<base::Result<std::size_t>> readSome(Socket& socket, Decoder& dec, std::size_t want) {
  // The decoder counts bytes only at commit, so a read cancelled while waiting leaves its contents
  // as they were.
  std::span<char> room = dec.prepare(want);
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(room.data(), room.size()), useTuple);
  if (n > 0) {
    dec.commit(n);
    co_return n;
  }
  // Zero tells the caller to ask the decoder for the error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  co_return ioError(ec);
}

}  // namespace

base::Error ioError(const boost::system::error_code& ec) {
  // Tested first because Asio's eof is not a system error and has no errno.
  if (ec == asio::error::eof) return base::Error::of(ErrEOF);
  if (ec.category() == boost::system::system_category()) return base::Error::fromErrno(ec.value());
  return base::Error(ec.message());
}

asio::awaitable<base::Status> WriteFrame(Socket& socket, uint8_t kind, uint64_t seq, std::string_view data) {
  // Checked before the header is built, so the cast to 32 bits below cannot cut the size.
  if (data.size() > maxFramePayload) co_return base::Error::of(ErrFrameTooLarge);
  const FrameHeader header = encodeFrameHeader(kind, seq, static_cast<uint32_t>(data.size()));
  const std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(data.data(), data.size())};
  auto [ec, n] = co_await asio::async_write(socket, parts, useTuple);
  if (ec) co_return ioError(ec);
  co_return base::Status::Ok();
}

asio::awaitable<base::Result<Frame>> ReadFrame(Socket& socket, Decoder& dec) {
  for (;;) {
    auto f = dec.nextFrame();
    if (!f.ok()) co_return f.error();
    if (f->has_value()) co_return std::move(**f);
    auto n = co_await readSome(socket, dec, dec.frameReadSize());
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return dec.endOfInput();
  }
}

asio::awaitable<base::Status> WriteLine(Socket& socket, std::string_view line) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line.data(), line.size()), useTuple);
  if (ec) co_return ioError(ec);
  co_return base::Status::Ok();
}

asio::awaitable<base::Result<std::string>> ReadLine(Socket& socket, Decoder& dec) {
  for (;;) {
    auto l = dec.nextLine();
    if (!l.ok()) co_return l.error();
    if (l->has_value()) co_return std::move(**l);
    auto n = co_await readSome(socket, dec, readChunk);
    if (!n.ok()) co_return n.error();
    if (*n == 0) co_return dec.endOfInput();
  }
}

}  // namespace tolvane::hostwire
