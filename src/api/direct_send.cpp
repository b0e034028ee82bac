#include "api/direct_send.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tolvane::api {

namespace {

using boost::system::error_code;

constexpr int sendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;

// One non-blocking sendmsg, retried when interrupted. -1 with errno set on failure.
ssize_t sendParts(int fd, std::span<const iovec> parts) {
  msghdr m{};
  m.msg_iov = const_cast<iovec*>(parts.data());
  m.msg_iovlen = parts.size();
  for (;;) {
    ssize_t n = ::sendmsg(fd, &m, sendFlags);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool wouldBlockErr(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

}  // namespace

std::size_t binaryFrameHeader(std::uint64_t payload, std::array<unsigned char, 10>& out) {
  out[0] = 0x82;  // final fragment, binary
  if (payload < 126) {
    out[1] = static_cast<unsigned char>(payload);
    return 2;
  }
  if (payload <= 0xffff) {
    out[1] = 126;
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
  closed_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SendGate::Direct SendGate::sendDirect(const Lock&, std::span<const iovec> parts) {
  if (closed_ || streamBusy_ || !pending_.empty()) return Direct::WouldBlock;
  std::size_t total = 0;
  for (const iovec& p : parts) total += p.iov_len;
  const ssize_t n = sendParts(fd_, parts);
  if (n <= 0) return Direct::WouldBlock;
  std::size_t skip = static_cast<std::size_t>(n);
  if (skip == total) return Direct::Sent;
  // The socket took part of the frame: the rest goes before any other byte.
  for (const iovec& p : parts) {
    if (skip >= p.iov_len) {
      skip -= p.iov_len;
      continue;
    }
    pending_.append(static_cast<const char*>(p.iov_base) + skip, p.iov_len - skip);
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
    iovec v{pending_.data(), pending_.size()};
    const ssize_t n = sendParts(fd, std::span<const iovec>(&v, 1));
    if (n < 0) {
      if (!wouldBlockErr(errno)) ec = error_code(errno, boost::system::system_category());
      return false;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  return true;
}

bool SendGate::flushPending(int fd, error_code& ec) {
  Lock l(mu_);
  if (streamBusy_) return true;
  return sendPending(fd, ec);
}

std::size_t SendGate::streamSend(int fd, std::span<const iovec> parts, bool& wouldBlock, error_code& ec) {
  Lock l(mu_);
  streamBusy_ = true;
  wouldBlock = false;
  if (!sendPending(fd, ec)) {
    wouldBlock = !ec;
    return 0;
  }
  if (fd < 0) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  const ssize_t n = sendParts(fd, parts);
  if (n < 0) {
    if (wouldBlockErr(errno)) {
      wouldBlock = true;
    } else {
      ec = error_code(errno, boost::system::system_category());
    }
    return 0;
  }
  return static_cast<std::size_t>(n);
}

void SendGate::streamDone() {
  Lock l(mu_);
  streamBusy_ = false;
}

void teardown(boost::beast::role_type role, LaneStream& s, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

}  // namespace tolvane::api
