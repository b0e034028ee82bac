#pragma once
// A test fixture that serves a Host in this process on a real unix socket in a scratch folder,
// on two Asio threads, and keeps what it logs. TearDown ends the host's sessions (they outlive a
// host's shutdown by design), shuts it down and waits for its connections and Serve to end.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process_testing.h"
#include "holdfast/host.h"
#include "holdfast/host_testing.h"

namespace tolvane::holdfast::testing {

class ServedHost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  void TearDown() override {
    if (host_) {
      hostwire::Response list = host_->dispatch(request(1, "list"));
      for (auto& s : list.Sessions) (void)host_->dispatch(request(2, "kill", s.ID));
      host_->Shutdown();
      host_->closeListener();
      EXPECT_TRUE(eventually([&] { return host_->conns() == 0 && !serveResult().empty(); }))
          << "connections left: " << host_->conns();
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    listener_.reset();
  }

  // Starts serving with `opts` (the version is "dev", the logger the fixture's own).
  void start(Options opts = {}) {
    opts.Version = "dev";
    opts.Logger = [this](std::string_view line) {
      std::lock_guard l(logMu_);
      logs_.emplace_back(line);
    };
    host_ = std::make_unique<Host>(opts);
    auto l = Listen(path_, io_.get_executor());
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(*l);
    auto serve = [this]() -> boost::asio::awaitable<void> {
      base::Status st = co_await host_->Serve(*listener_);
      std::lock_guard l(logMu_);
      serveResult_ = st.ok() ? "ok" : st.error().text();
    };
    boost::asio::co_spawn(boost::asio::make_strand(io_), serve, boost::asio::detached);
    for (int i = 0; i < 2; i++) threads_.emplace_back([this] { io_.run(); });
  }

  // What Serve returned ("ok" or its error), or "" while it runs.
  std::string serveResult() {
    std::lock_guard l(logMu_);
    return serveResult_;
  }
  // Whether the host logs `line` (whole), or a line starting with `prefix`, within the deadline.
  bool logged(const std::string& line) {
    return eventually([&] { return anyLog([&](const std::string& s) { return s == line; }); });
  }
  bool loggedPrefix(const std::string& prefix) {
    return eventually([&] { return anyLog([&](const std::string& s) { return s.rfind(prefix, 0) == 0; }); });
  }
  std::vector<std::string> logs() {
    std::lock_guard l(logMu_);
    return logs_;
  }

  base::testing::TempDir tmp_{"hfh"};
  std::string dir_ = tmp_.path(), path_ = dir_ + "/h.sock";
  std::unique_ptr<Host> host_;
  boost::asio::io_context io_;
  std::unique_ptr<Listener> listener_;
  std::vector<std::thread> threads_;

 private:
  template <class Pred>
  bool anyLog(Pred pred) {
    std::lock_guard l(logMu_);
    for (auto& s : logs_) {
      if (pred(s)) return true;
    }
    return false;
  }

  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::string serveResult_;
};

}  // namespace tolvane::holdfast::testing
