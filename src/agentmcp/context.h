#pragma once
// The life of one tool call. A call runs on its own thread with blocking code; cancelling it (the
// client gave up on the request, or the program is interrupted) wakes whatever it waits on: a
// sleep between polls or an HTTP exchange in flight.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace tolvane::agentmcp {

inline const base::Sentinel ErrCanceled{"context canceled"};
inline const base::Sentinel ErrDeadline{"context deadline exceeded"};

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Marks the call cancelled and runs every registered hook once. Safe from any thread.
  void cancel();
  bool cancelled() const;

  // Runs `hook` when the call is cancelled (at once if it already is). The returned id removes
  // it again; hooks must stay cheap and must not call back into the context.
  int onCancel(std::function<void()> hook);
  void removeHook(int id);

  // Sleeps for `d` unless cancelled first. Returns false when cancelled.
  bool sleepFor(std::chrono::steady_clock::duration d);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool cancelled_ = false;                      // guarded by mu_
  int nextHook_ = 0;                            // guarded by mu_
  std::map<int, std::function<void()>> hooks_;  // guarded by mu_
};

// Removes a hook when the scope ends.
class CancelHook {
 public:
  CancelHook(Context& ctx, std::function<void()> hook) : ctx_(ctx), id_(ctx.onCancel(std::move(hook))) {}
  ~CancelHook() { ctx_.removeHook(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  Context& ctx_;
  int id_;
};

}  // namespace tolvane::agentmcp
