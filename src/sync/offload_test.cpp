/*
 * Checks that a call given to offload runs on a thread other than the one driving the io_context,
 * that the awaiting coroutine resumes on the driving thread, and that results and exceptions come
 * back through co_await. runOn spawns the coroutine under test and runs the context on the calling
 * thread, so the test's own thread acts as the I/O thread.
 */
#include "sync/offload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tolvane::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The handler writes into locals by reference, which works because run() stays in this frame until
// the coroutine has completed. The error is looked at first: when the coroutine throws, v carries
// no result.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    err = e;
    out = std::move(v);
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

TEST(Offload, RunsOffTheIoThreadAndResumesOnIt) {
  asio::io_context io;
  const auto ioThread = std::this_thread::get_id();
  auto body = [&]() -> asio::awaitable<bool> {
    std::thread::id ran;
    auto moved = std::make_unique<int>(7);  // move-only results come back intact
    auto call = [&, m = std::move(moved)]() mutable {
      ran = std::this_thread::get_id();
      return std::move(m);
    };
    auto got = co_await offload(std::move(call));
    co_return ran != ioThread&& std::this_thread::get_id() == ioThread&&* got == 7;
  };
  EXPECT_TRUE(runOn(io, body()));
}

TEST(Offload, ABlockedCallDoesNotStallTheIoThread) {
  asio::io_context io;
  std::atomic<int> ticks{0};
  auto ticker = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    for (int i = 0; i < 5; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
      ++ticks;
    }
  };
  // Shares the context with the body below, so the single run() in runOn has to drive both.
  asio::co_spawn(io, ticker(), asio::detached);
  // The call blocks until the I/O thread has ticked five times: it can return with five only if
  // that thread ran meanwhile; otherwise it gives up after 10 s with fewer.
  auto body = [&]() -> asio::awaitable<int> {
    co_await offload([&] {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (ticks.load() < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    });
    co_return ticks.load();
  };
  EXPECT_EQ(runOn(io, body()), 5);
}

TEST(Offload, ExceptionsReachTheCaller) {
  asio::io_context io;
  auto body = []() -> asio::awaitable<int> {
    co_return co_await offload([]() -> int { throw std::runtime_error("boom"); });
  };
  // The exception leaves the offloaded call through co_await, ends body, arrives in runOn as err
  // and is rethrown here.
  EXPECT_THROW(runOn(io, body()), std::runtime_error);
}

}  // namespace
}  // namespace tolvane::sync
