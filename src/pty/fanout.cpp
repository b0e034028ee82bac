#include "pty/fanout.h"

#include <algorithm>

namespace tolvane::pty {

Fanout::Fanout(std::size_t buffer, std::size_t bytes) : buffer_(buffer < 1 ? 1 : buffer), bytes_(bytes) {}

namespace {
std::size_t frameCost(const OutputFrame& f) { return f.Data.size() + frameOverhead; }
}  // namespace

std::unique_ptr<Fanout> NewFanout(std::size_t buffer) { return std::make_unique<Fanout>(buffer); }

std::shared_ptr<FrameQueue> Fanout::Subscribe(std::shared_ptr<DirectSink> direct) {
  auto q = std::make_shared<FrameQueue>(buffer_, bytes_, frameCost);  // made before the lock: Send never waits on it
  std::lock_guard l(mu_);
  subs_.push_back({q, std::move(direct)});
  return q;
}

void Fanout::Unsubscribe(const std::shared_ptr<FrameQueue>& q) {
  std::lock_guard l(mu_);
  std::erase_if(subs_, [&](const Subscriber& s) { return s.queue == q; });
}

void Fanout::Send(const OutputFrame& frame) {
  std::lock_guard l(mu_);
  for (auto& s : subs_) {
    // A frame never overtakes the ones still queued for the same subscriber.
    if (s.direct && s.queue->size() == 0 && s.direct->take(frame)) continue;
    s.queue->push(frame);
  }
}

std::size_t Fanout::Subscribers() const {
  std::lock_guard l(mu_);
  return subs_.size();
}

}  // namespace tolvane::pty
