/*
 * Runs a real HTTP server inside the test process, so client code is exercised over a socket.
 * FakeHTTP binds its port and starts serving in the constructor; each request goes through
 * handle(), which records it and then asks the current answer function for the reply. One mutex
 * guards the record and the answer function, so a test may swap or clear them while requests
 * arrive. TempDir is independent of the server.
 */
#pragma once
// Tests only: a loopback HTTP server that records every request and answers from a function, to
// stand in for the service or the desktop shell's browser endpoint.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agentmcp/context.h"
#include "server/server.h"

namespace tolvane::agentmcp::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Seen {
  std::string method;
  std::string target;
  std::string body;
  std::string token;    // X-Tolvane-Token
  std::string session;  // X-Tolvane-Session, "<none>" when absent
  std::string contentType;
  Clock::time_point at;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class FakeHTTP {
 public:
  using Answer = std::function<FakeReply(const Seen&)>;

  explicit FakeHTTP(Answer answer) : answer_(std::move(answer)) {
    srv_ = server::New([this](server::Exchange& ex) { return handle(ex); }, server::Settings{.threads = 2});
    // Port 0 lets the system pick a free port, so the URL is known only after Listen and stays
    // empty if that fails.
    auto bound = srv_->Listen("127.0.0.1:0");
    EXPECT_TRUE(bound.ok());
    if (bound) url_ = "http://" + *bound;
    served_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  ~FakeHTTP() {
    (void)srv_->Shutdown(Clock::now() + 3s);
    // Should this wait run out, served_ is still destroyed before srv_, being declared later, and
    // a std::async future blocks in its destructor until Serve returns. Keep that member order:
    // the server must outlive its thread.
    if (served_.valid()) served_.wait_for(5s);
  }

  const std::string& url() const { return url_; }
  std::vector<Seen> seen() const {
    std::lock_guard lk(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    seen_.clear();
  }
  void setAnswer(Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }

 private:
  boost::asio::awaitable<server::Response> handle(server::Exchange& ex) {
    const auto& req = ex.request;
    Seen s;
    s.method = std::string(req.method_string());
    s.target = std::string(req.target());
    s.body = req.body();
    s.token = std::string(req["X-Tolvane-Token"]);
    auto sess = req.find("X-Tolvane-Session");
    s.session = sess == req.end() ? "<none>" : std::string(sess->value());
    s.contentType = std::string(req["Content-Type"]);
    s.at = Clock::now();
    Answer answer;
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
      // Copied so that the call below runs without the lock; an answer may then call seen() or
      // setAnswer() without deadlock. The server has two threads, so answers can overlap and must
      // guard any state they share.
      answer = answer_;
    }
    FakeReply r = answer(s);
    if (r.delay.count() > 0) {
      // Suspends only this coroutine, so the server thread can take other requests during the
      // delay.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, r.delay);
      co_await t.async_wait(boost::asio::use_awaitable);
    }
    server::Response res{static_cast<server::http::status>(r.status), req.version()};
    if (!r.body.empty()) res.set(server::http::field::content_type, "application/json");
    res.body() = std::move(r.body);
    res.prepare_payload();
    co_return res;
  }

  mutable std::mutex mu_;
  Answer answer_;           // guarded by mu_
  std::vector<Seen> seen_;  // guarded by mu_
  std::unique_ptr<server::Server> srv_;
  std::string url_;
  std::future<base::Status> served_;
};

// A fresh directory under /tmp, removed with its files at the end of the scope.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mcpt-XXXXXX";
    // mkdtemp fills in the template in place. On failure the path is empty and the destructor
    // removes nothing.
    path_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  void write(const std::string& name, const std::string& content) const { std::ofstream(file(name)) << content; }

 private:
  std::string path_;
};

}  // namespace tolvane::agentmcp::testing
