#include "agentmcp/context.h"

namespace tolvane::agentmcp {

// Hooks run under the lock, so removeHook returning means the hook is not running and never will:
// what it points at may then be destroyed.
void Context::cancel() {
  {
    std::lock_guard lk(mu_);
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& [id, h] : hooks_) h();
  }
  cv_.notify_all();
}

bool Context::cancelled() const {
  std::lock_guard lk(mu_);
  return cancelled_;
}

int Context::onCancel(std::function<void()> hook) {
  std::unique_lock lk(mu_);
  int id = nextHook_++;
  if (cancelled_) {
    lk.unlock();
    hook();
    return id;
  }
  hooks_.emplace(id, std::move(hook));
  return id;
}

void Context::removeHook(int id) {
  std::lock_guard lk(mu_);
  hooks_.erase(id);
}

bool Context::sleepFor(std::chrono::steady_clock::duration d) {
  std::unique_lock lk(mu_);
  return !cv_.wait_for(lk, d, [&] { return cancelled_; });
}

}  // namespace tolvane::agentmcp
