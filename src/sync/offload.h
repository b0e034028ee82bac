#pragma once
// offload: runs a blocking call (a store query; offloadTerminal: starting or ending a terminal) on
// a process-wide pool of blocking threads and resumes the awaiting coroutine on its own executor,
// so I/O threads never wait on a terminal, the disk or a sleep.
//
//   auto made = co_await sync::offloadTerminal([&] { return manager.CreateIfAbsent(id, ...); });
//
// g++ 12 destroys a temporary built inside a co_await expression twice: a callable that owns
// anything (a moved-in string, a shared_ptr) must be a named variable passed with std::move;
// a lambda capturing by reference only, as above, is safe inline.
//
// The call runs to completion even if the awaiting coroutine is cancelled; its result is then
// dropped. Exceptions thrown by the call are rethrown in the awaiting coroutine.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolvane::sync {

// The pool for store work and other short blocking calls (created on first use, sized for calls
// that mostly wait, not compute).
boost::asio::thread_pool& blockingPool();
// The pool for terminal operations (starting, ending, resizing, interrupting, reading a screen).
// Kept apart from blockingPool so that store work never queues behind a terminal.
boost::asio::thread_pool& terminalPool();

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offloadTo(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  auto exec = pool.get_executor();
  if constexpr (std::is_void_v<R>) {
    auto run = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<void> {
      fn();
      co_return;
    };
    co_await boost::asio::co_spawn(exec, std::move(run), boost::asio::use_awaitable);
  } else {
    // Wrapped in optional: co_spawn needs a default-constructible result.
    auto run = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
      co_return std::optional<R>(fn());
    };
    std::optional<R> r = co_await boost::asio::co_spawn(exec, std::move(run), boost::asio::use_awaitable);
    co_return std::move(*r);
  }
}

// Store work and other short blocking calls.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offload(F fn) {
  return offloadTo(blockingPool(), std::move(fn));
}

// Terminal operations. A terminal write never comes here: input goes through the session's own
// queue and never waits on a pool thread.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> offloadTerminal(F fn) {
  return offloadTo(terminalPool(), std::move(fn));
}

}  // namespace tolvane::sync
