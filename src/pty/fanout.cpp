#include "pty/fanout.h"

#include <algorithm>

namespace tolvane::pty {

Fanout::Fanout(std::size_t buffer, std::size_t bytes) : buffer_(buffer < 1 ? 1 : buffer), bytes_(bytes) {}

namespace {
std::size_t frameCost(const OutputFrame& f) { return f.Data.size() + frameOverhead; }
}  // namespace

std::unique_ptr<Fanout> NewFanout(std::size_t buffer) { return std::make_unique<Fanout>(buffer); }

std::shared_ptr<FrameQueue> Fanout::Subscribe() {
  auto q = std::make_shared<FrameQueue>(buffer_, bytes_, frameCost);  // made before the lock: Send never waits on it
  std::lock_guard l(mu_);
  subs_.push_back(q);
  return q;
}

void Fanout::Unsubscribe(const std::shared_ptr<FrameQueue>& q) {
  std::lock_guard l(mu_);
  subs_.erase(std::remove(subs_.begin(), subs_.end(), q), subs_.end());
}

void Fanout::Send(const OutputFrame& frame) {
  std::lock_guard l(mu_);
  for (auto& q : subs_) q->push(frame);
}

std::size_t Fanout::Subscribers() const {
  std::lock_guard l(mu_);
  return subs_.size();
}

}  // namespace tolvane::pty
