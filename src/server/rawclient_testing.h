#pragma once
// Tests only: a blocking loopback HTTP client on a raw socket, so tests see exactly the bytes on
// the wire (keep-alive, closes, interim replies). Every read has a deadline. And a loopback port
// that refuses connections, for tests of a peer that is away.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tolvane::server::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads more bytes into the pending buffer; false on close, error or timeout.
  bool readMore(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // One response: the head (status line and headers) and the body by its Content-Length (no body
  // when `head` is set). Empty head on failure.
  struct Reply {
    std::string head;
    std::string body;
    int status = 0;
    std::string header(std::string_view name) const {
      std::string lower;
      for (char c : head) lower += static_cast<char>(tolower(c));
      std::string key = "\r\n" + std::string(name) + ":";
      for (auto& c : key) c = static_cast<char>(tolower(c));
      size_t at = lower.find(key);
      if (at == std::string::npos) return {};
      size_t start = at + key.size();
      size_t end = head.find("\r\n", start);
      std::string v = head.substr(start, end - start);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      return v;
    }
  };
  Reply readReply(std::chrono::milliseconds timeout = 5000ms, bool head = false) {
    auto deadline = Clock::now() + timeout;
    Reply r;
    size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(deadline)) return r;
    }
    r.head = pending_.substr(0, end + 2);
    pending_.erase(0, end + 4);
    r.status = std::atoi(r.head.c_str() + 9);
    size_t len = head ? 0 : static_cast<size_t>(std::atoll(r.header("Content-Length").c_str()));
    while (pending_.size() < len) {
      if (!readMore(deadline)) return Reply{};
    }
    r.body = pending_.substr(0, len);
    pending_.erase(0, len);
    return r;
  }
  // True when the server closes the connection within the timeout (any further bytes are dropped).
  bool closedWithin(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (!closed_) {
      if (!readMore(deadline) && !closed_) return false;
    }
    return true;
  }
  int fd() const { return fd_; }
  // Bytes received and not yet taken by readReply.
  const std::string& pending() const { return pending_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// A loopback port that refuses connections for as long as this lives: its socket is bound but
// never listens. Holding it, rather than closing a socket to free its port, keeps another process
// (a test running beside this one) from taking the port and answering.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  // 0 when no port could be held.
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace tolvane::server::testing
