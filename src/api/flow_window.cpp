#include "api/flow_window.h"

namespace tolvane::api {

void FlowWindow::forgetOldest() {
  outstanding_ -= unacked_.front().bytes;
  unacked_.pop_front();
}

void FlowWindow::Ack(std::uint64_t seq) {
  on_ = true;
  while (!unacked_.empty() && unacked_.front().seq <= seq) forgetOldest();
}

void FlowWindow::Restart() {
  unacked_.clear();
  outstanding_ = 0;
}

void FlowWindow::Sent(std::uint64_t seq, std::size_t bytes) {
  unacked_.push_back({seq, bytes + frameCharge_});
  outstanding_ += bytes + frameCharge_;
  // Until the view acknowledges, only the newest window's worth is remembered: a view that never
  // acknowledges must not make this grow, and the one that starts to needs no more.
  if (!on_) {
    while (outstanding_ > window_ && unacked_.size() > 1) forgetOldest();
  }
}

bool FlowWindow::Fits(std::size_t bytes) const {
  return !on_ || outstanding_ == 0 || outstanding_ + bytes + frameCharge_ <= window_;
}

}  // namespace tolvane::api
