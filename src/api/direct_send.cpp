/*
 * Keeps the bytes of one socket in order when two writers share it: direct sends on the gate's own
 * descriptor and stream chunks on the stream's. Both run under one mutex. What a direct send could
 * not place is kept in pending_, which streamSend and flushPending drain first. streamSend marks a
 * chunk under way and streamDone ends it; until then sendDirect refuses.
 */
#include "api/direct_send.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fdio.h"

namespace tolvane::api {

namespace {

using boost::system::error_code;

error_code toErrorCode(const base::Error& e) { return error_code(e.errnoValue(), boost::system::system_category()); }

}  // namespace

std::size_t binaryFrameHeader(std::uint64_t payload, std::array<unsigned char, 10>& out) {
  out[0] = 0x82;  // final fragment, binary
  if (payload < 126) {
    out[1] = static_cast<unsigned char>(payload);
    return 2;
  }
  if (payload <= 0xffff) {
    out[1] = 126;
    // High byte first: a payload of 300 gives 126, 1, 44.
    out[2] = static_cast<unsigned char>(payload >> 8);
    out[3] = static_cast<unsigned char>(payload);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; i++) out[2 + i] = static_cast<unsigned char>(payload >> (8 * (7 - i)));
  return 10;
}

SendGate::SendGate(int fd) : fd_(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
  if (fd_ < 0) closed_ = true;  // no descriptor of its own: everything goes through the stream
}

SendGate::~SendGate() {
  if (fd_ >= 0) ::close(fd_);
}

void SendGate::close(const Lock&) {
  // pending_ is kept, so the rest of a partly sent frame can still go out on the stream's
  // descriptor.
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  // Keeps the destructor, or a second close, from closing a reused number.
  fd_ = -1;
}

SendGate::Direct SendGate::sendDirect(const Lock&, std::span<const std::string_view> parts) {
  if (closed_ || streamBusy_ || !pending_.empty()) return Direct::WouldBlock;
  std::size_t total = 0;
  for (std::string_view p : parts) total += p.size();
  const base::Result<std::size_t> sent = base::sendNow(fd_, parts);
  if (!sent || *sent == 0) return Direct::WouldBlock;
  if (*sent == total) return Direct::Sent;
  // The socket took part of the frame: the rest goes before any other byte.
  std::size_t skip = *sent;
  // With parts of 4 and 10 bytes and 9 sent, the first is skipped whole and the last 5 bytes of
  // the second are kept.
  for (std::string_view p : parts) {
    if (skip >= p.size()) {
      skip -= p.size();
      continue;
    }
    pending_.append(p.substr(skip));
    skip = 0;
  }
  return Direct::Partly;
}

bool SendGate::sendPending(int fd, error_code& ec) {
  while (!pending_.empty()) {
    if (fd < 0) {
      ec = boost::asio::error::bad_descriptor;
      return false;
    }
    const std::string_view part(pending_);
    const base::Result<std::size_t> sent = base::sendNow(fd, std::span<const std::string_view>(&part, 1));
    if (!sent) ec = toErrorCode(sent.error());
    // Zero bytes taken leaves ec untouched, which is how callers tell a full socket from a
    // failure.
    if (!sent || *sent == 0) return false;
    pending_.erase(0, *sent);
  }
  return true;
}

bool SendGate::flushPending(int fd, error_code& ec) {
  Lock l(mu_);
  if (streamBusy_) return true;
  return sendPending(fd, ec);
}

std::size_t SendGate::streamSend(int fd, std::span<const std::string_view> parts, bool& wouldBlock, error_code& ec) {
  Lock l(mu_);
  // Stays set through every return, errors included, so the caller must end the chunk with
  // streamDone.
  streamBusy_ = true;
  wouldBlock = false;
  if (!sendPending(fd, ec)) {
    // Relies on ec being clear on entry.
    wouldBlock = !ec;
    return 0;
  }
  if (fd < 0) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  const base::Result<std::size_t> sent = base::sendNow(fd, parts);
  if (!sent) {
    ec = toErrorCode(sent.error());
    return 0;
  }
  wouldBlock = *sent == 0;
  return *sent;
}

void SendGate::streamDone() {
  Lock l(mu_);
  streamBusy_ = false;
}

void teardown(boost::beast::role_type role, LaneStream& s, error_code& ec) {
  using boost::beast::websocket::teardown;
  // Passing the inner tcp_stream selects Beast's overload instead of recursing.
  teardown(role, s.next_layer(), ec);
}

}  // namespace tolvane::api
