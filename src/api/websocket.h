#pragma once
// The terminal WebSocket: one connection per terminal view. The service sends numbered output
// frames (replayed from the session's ring, then live) and a few JSON control messages; the view
// sends keystrokes as binary messages and resize, interrupt and focus claims as JSON text.
//
// Each connection runs three tasks on the connection's strand: the session loop (the request's
// own task, the only producer of the send queue), the writer (the one task writing to the socket)
// and the reader (the only code reading from it). Besides the writer, the terminal's read thread
// sends small frames to an idle view itself (see direct_send.h).
#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pty/ring.h"
#include "server/http.h"

namespace tolvane::store {
class Store;
}
namespace tolvane::pty {
class Manager;
class Session;
}  // namespace tolvane::pty

namespace tolvane::api {

class Guard;

inline constexpr std::size_t wsSendQueueCapacity = 512;
// The bytes a view's send queue holds at most (always at least one entry): 512 reads of 4 KiB.
// Frames are up to 64 KiB when output piles up; a view that does not read holds no more for it.
inline constexpr std::size_t wsSendQueueBytes = 2097152;
// Larger messages from a view close the connection with 1009.
inline constexpr std::size_t wsReadLimit = 32768;

// The view's size from its "cols" and "rows" query values: both must be decimal integers from 1
// to 65535, else both count as 0.
std::pair<std::uint16_t, std::uint16_t> querySize(std::optional<std::string_view> cols,
                                                  std::optional<std::string_view> rows);
// "last_seq": absent or not a decimal number is 0; a number past 64 bits is the largest value.
std::uint64_t parseLastSeq(std::optional<std::string_view> v);

// The 8-byte big-endian sequence number that prefixes every binary output frame.
std::array<char, 8> seqPrefix(std::uint64_t seq);
// The whole binary message of one frame (prefix and data); the writer sends the two parts
// without joining them, this is for callers that need one buffer.
std::string outputFrameBytes(const pty::OutputFrame& f);

// A view's text message. Unknown keys are ignored; a value of the wrong type makes the whole
// message undecodable.
struct clientMsg {
  std::string Type;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  std::string Data;
  std::uint64_t Seq = 0;
};
std::optional<clientMsg> decodeClientMsg(std::string_view text);
// Keys in field order, each left out when it has its zero value ("type" always written).
std::string encodeClientMsg(const clientMsg& m);

std::string primaryChangedMsg(std::string_view id);
std::string viewerMsg(std::string_view id, std::string_view role, std::string_view ring);
std::string startErrorMsg(std::string_view data, std::string_view dir);

// What the WebSocket operation needs from the API object.
struct WebSocketDeps {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<pty::Manager> manager;
  std::shared_ptr<Guard> guard;
};

// The operation behind /api/v1/sessions/{id}/ws. Takes the connection over once the upgrade
// begins; the returned response matters only for the refusals before it (403, 404).
// The number of upgraded terminal views whose connection has not finished yet, so a caller
// that ends every session can wait for the views to close before it stops the server.
int OpenWebSocketViews();

boost::asio::awaitable<server::Response> serveWebSocket(WebSocketDeps deps, server::Exchange& ex, std::string id);

}  // namespace tolvane::api
