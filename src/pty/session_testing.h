#pragma once
// Test doubles for the session and manager tests: a terminal whose output the test feeds and
// whose calls it counts, a backend that hands such terminals out and records what reached it, and
// a helper that drains a subscriber queue with a deadline.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pty/backend.h"
#include "pty/config.h"
#include "pty/fanout.h"
#include "sync/wakeup.h"

namespace tolvane::pty::testing {

using namespace std::chrono_literals;

class FakePty final : public Pty {
 public:
  explicit FakePty(int pid = 4242) : pid_(pid) {}

  // Makes a blocked Read return `data` as one chunk.
  void feed(std::string data) {
    std::lock_guard l(mu_);
    pending_.push_back(std::move(data));
    cv_.notify_all();
  }

  // Runs `f` at the start of every Close, outside the fake's lock.
  void onClose(std::function<void()> f) {
    std::lock_guard l(mu_);
    onClose_ = std::move(f);
  }

  base::Status Close() override {
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      hook = onClose_;
    }
    if (hook) hook();
    std::lock_guard l(mu_);
    closes_++;
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  base::Status Interrupt() override {
    std::lock_guard l(mu_);
    interrupts_++;
    return {};
  }
  int Pid() override { return pid_; }
  base::Result<std::size_t> Read(std::span<char> buffer) override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || !pending_.empty(); });
    if (pending_.empty()) return base::Error::of(ErrClosed);
    std::string& front = pending_.front();
    std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.data(), n, buffer.data());
    front.erase(0, n);
    if (front.empty()) pending_.pop_front();
    return n;
  }
  base::Status Resize(std::uint16_t cols, std::uint16_t rows) override {
    std::lock_guard l(mu_);
    resizes_.emplace_back(cols, rows);
    return {};
  }
  base::Result<std::size_t> Write(std::string_view data) override {
    std::lock_guard l(mu_);
    if (closed_) return base::Error::of(ErrClosed);
    written_ += data;
    return data.size();
  }

  int closes() const {
    std::lock_guard l(mu_);
    return closes_;
  }
  int interrupts() const {
    std::lock_guard l(mu_);
    return interrupts_;
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes() const {
    std::lock_guard l(mu_);
    return resizes_;
  }
  std::string written() const {
    std::lock_guard l(mu_);
    return written_;
  }

 private:
  const int pid_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pending_;
  bool closed_ = false;
  int closes_ = 0;
  int interrupts_ = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes_;
  std::string written_;
  std::function<void()> onClose_;
};

// Records every call that reaches it. Open hands out FakePtys (after `openDelay`, failing with
// `openError` when set); Adopt returns a FakePty with `adoptReplay`.
class FakeBackend final : public Backend {
 public:
  struct Opened {
    std::string id;
    Config cfg;
    std::shared_ptr<FakePty> pty;
  };

  base::Result<AdoptedPty> Adopt(const std::string& id) override {
    std::lock_guard l(mu_);
    adopted.push_back(id);
    if (adoptError) return base::Error(*adoptError);
    auto p = std::make_shared<FakePty>();
    ptys[id] = p;
    return AdoptedPty{p, adoptReplay, adoptComplete};
  }
  base::Status Kill(const std::string& id) override {
    std::lock_guard l(mu_);
    killed.push_back(id);
    if (killError) return base::Error(*killError);
    return {};
  }
  base::Result<std::shared_ptr<Pty>> Open(const std::string& id, const Config& cfg) override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard l(mu_);
      delay = openDelay;
    }
    std::this_thread::sleep_for(delay);
    std::lock_guard l(mu_);
    auto p = std::make_shared<FakePty>();
    opened.push_back(Opened{id, cfg, p});
    if (openError) return base::Error(*openError);
    ptys[id] = p;
    return std::shared_ptr<Pty>(p);
  }
  base::Result<std::vector<pty::Running>> Running() override {
    std::lock_guard l(mu_);
    std::vector<pty::Running> out;
    for (auto& [id, p] : ptys) out.push_back(pty::Running{id, p->Pid(), 80, 24, true});
    return out;
  }

  // Snapshots, taken under the lock.
  std::vector<Opened> openCalls() const {
    std::lock_guard l(mu_);
    return opened;
  }
  std::vector<std::string> killCalls() const {
    std::lock_guard l(mu_);
    return killed;
  }
  std::vector<std::string> adoptCalls() const {
    std::lock_guard l(mu_);
    return adopted;
  }
  std::shared_ptr<FakePty> ptyOf(const std::string& id) const {
    std::lock_guard l(mu_);
    auto it = ptys.find(id);
    return it == ptys.end() ? nullptr : it->second;
  }
  void setOpen(std::chrono::milliseconds delay, std::optional<std::string> error) {
    std::lock_guard l(mu_);
    openDelay = delay;
    openError = std::move(error);
  }

  // Settings; set before use.
  std::optional<std::string> openError, adoptError, killError;
  std::chrono::milliseconds openDelay{0};
  std::string adoptReplay;
  bool adoptComplete = true;

 private:
  mutable std::mutex mu_;
  std::vector<Opened> opened;
  std::vector<std::string> killed, adopted;
  std::map<std::string, std::shared_ptr<FakePty>> ptys;
};

// Takes frames from `q` until `enough` holds for what was collected or `limit` passes.
template <class Pred>
std::vector<OutputFrame> collectUntil(FrameQueue& q, Pred enough, std::chrono::milliseconds limit) {
  sync::Wakeup wake;
  sync::Watch w(q, wake);
  std::vector<OutputFrame> got;
  auto deadline = sync::Clock::now() + limit;
  for (;;) {
    while (auto f = q.tryPop()) got.push_back(std::move(*f));
    if (enough(got) || sync::Clock::now() >= deadline) return got;
    wake.waitUntil(deadline);
  }
}

inline std::string joined(const std::vector<OutputFrame>& frames) {
  std::string out;
  for (auto& f : frames) out += f.Data.view();
  return out;
}

}  // namespace tolvane::pty::testing
