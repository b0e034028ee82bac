#pragma once
// A blocking client of the host's socket for tests: every read has a deadline (a receive
// timeout), so a host that stays silent fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "hostwire/decoder.h"
#include "hostwire/fd_io.h"
#include "hostwire/messages.h"
#include "hostwire/wire.h"
#include "pty/config.h"

namespace tolvane::holdfast::testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls `cond` every 10 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds within = 10s) {
  auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// N when `line` is `prefix`, a whole number N, then `suffix`; otherwise -1.
inline int numberBetween(std::string_view line, std::string_view prefix, std::string_view suffix) {
  if (line.size() <= prefix.size() + suffix.size() || !line.starts_with(prefix) || !line.ends_with(suffix)) return -1;
  std::string_view digits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
  if (digits.size() > 9) return -1;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

class Client {
 public:
  Client() = default;
  explicit Client(const std::string& path, std::chrono::seconds timeout = 10s) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    struct timeval tv {};
    tv.tv_sec = timeout.count();
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view bytes) { ASSERT_TRUE(hostwire::writeAllFd(fd_, bytes).ok()); }
  base::Result<std::string> line() { return hostwire::ReadLine(hostwire::FdReader{fd_}, dec_); }
  base::Result<hostwire::Frame> frame() { return hostwire::ReadFrame(hostwire::FdReader{fd_}, dec_); }

  // Reads the host's hello and checks it.
  void greeted() {
    auto l = line();
    ASSERT_TRUE(l.ok()) << l.error().text();
    EXPECT_EQ(*l, R"({"hello":1,"host":"dev"})");
  }
  // Greeted, then opens a control connection.
  void control() {
    greeted();
    send("{\"hello\":1,\"service\":\"test\"}\n");
  }
  // Sends one request and returns the raw response line.
  std::string callRaw(const hostwire::Request& req) {
    const std::string out = hostwire::encodeLine(req);
    send(out);
    auto l = line();
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().text());
    return l.ok() ? *l : std::string();
  }
  hostwire::Response call(const hostwire::Request& req) {
    std::string l = callRaw(req);
    auto r = hostwire::parseResponse(l);
    EXPECT_TRUE(r.ok()) << l;
    if (!r.ok()) return {};
    EXPECT_EQ(r->ID, req.ID);
    return *r;
  }
  // Greeted, attaches, and returns the reply.
  hostwire::AttachReply attach(const std::string& id, std::uint64_t from) {
    greeted();
    hostwire::Attach a{id, from};
    send(hostwire::encodeLine(a));
    auto l = line();
    EXPECT_TRUE(l.ok()) << (l.ok() ? "" : l.error().text());
    if (!l.ok()) return {};
    auto r = hostwire::parseAttachReply(*l);
    EXPECT_TRUE(r.ok()) << *l;
    return r.ok() ? *r : hostwire::AttachReply{};
  }
  // True when the host closes the connection (end of input) before the read deadline.
  bool endsWithoutMore() {
    char c;
    auto n = hostwire::readFd(fd_, std::span<char>(&c, 1));
    return (n.ok() && *n == 0 && dec_.buffered().empty()) || (!n.ok() && n.error().errnoValue() == ECONNRESET);
  }

 private:
  int fd_ = -1;
  hostwire::Decoder dec_;
};

inline hostwire::Request request(std::uint64_t id, std::string verb, std::string session = {}) {
  hostwire::Request r;
  r.ID = id;
  r.Verb = std::move(verb);
  r.Session = std::move(session);
  return r;
}

inline hostwire::Request openRequest(std::uint64_t id, std::string session, std::string command) {
  hostwire::Request r = request(id, "open", std::move(session));
  r.Command = std::move(command);
  r.Env = {"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/tmp"};
  r.Cols = 80;
  r.Rows = 24;
  return r;
}

// A terminal configuration for tests: `command` run by the login shell in / with a plain
// environment and an 80x24 screen.
inline pty::Config shellConfig(std::string command) {
  pty::Config c;
  c.Command = std::move(command);
  c.WorkDir = "/";
  c.Env = {"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/tmp"};
  c.Cols = 80;
  c.Rows = 24;
  return c;
}

// What reading a terminal until some text showed up gave: the output read, whether `want` was
// seen, and the error text of the read that ended the output (none while it goes on).
struct PtyRead {
  std::string got;
  bool found = false;
  std::optional<std::string> end;
  bool timedOut = false;
};

// Reads `p` until `want` shows (empty: until the output ends) or `limit` passes; a reader still
// waiting at the limit is released by closing the terminal.
inline PtyRead readPtyUntil(pty::Pty& p, const std::string& want, std::chrono::seconds limit = 10s) {
  auto fut = std::async(std::launch::async, [&] {
    PtyRead r;
    char buf[4096];
    for (;;) {
      auto n = p.Read(buf);
      if (!n) {
        r.end = n.error().text();
        return r;
      }
      r.got.append(buf, *n);
      if (!want.empty() && r.got.find(want) != std::string::npos) {
        r.found = true;
        return r;
      }
    }
  });
  if (fut.wait_for(limit) == std::future_status::ready) return fut.get();
  (void)p.Close();
  PtyRead r = fut.get();
  r.timedOut = true;
  return r;
}

// Reads frames until the end frame; returns the output frames, and the end frame's seq in *endSeq.
struct StreamResult {
  std::vector<hostwire::Frame> frames;
  std::string bytes;
  bool ended = false;
  std::uint64_t endSeq = 0;
  std::string error;
};

inline StreamResult readUntilEnd(Client& c) {
  StreamResult out;
  for (;;) {
    auto f = c.frame();
    if (!f.ok()) {
      out.error = f.error().text();
      return out;
    }
    if (f->isEnd()) {
      out.ended = true;
      out.endSeq = f->Seq;
      return out;
    }
    out.bytes += f->Data;
    out.frames.push_back(std::move(*f));
  }
}

}  // namespace tolvane::holdfast::testing
