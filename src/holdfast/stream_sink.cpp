/*
 * Sends one stream's output frames from two sides: deliver writes straight to the socket when it
 * may, and take gathers what is left over for the task to write. taskOwns_ says whether deliver
 * may write, and last_ lets both sides pass over frames already covered. Both are read and changed
 * under mu_.
 */
#include "holdfast/stream_sink.h"

#include <array>
#include <string_view>

#include "base/fdio.h"
#include "hostwire/frame.h"

namespace tolvane::holdfast {

namespace {
// The fixed overhead makes even empty frames count towards the queue's byte limit.
std::size_t frameCost(const pty::OutputFrame& f) { return f.Data.size() + pty::frameOverhead; }
}  // namespace

StreamSink::StreamSink(int fd, std::size_t frames, std::size_t bytes) : fd_(fd), queue_(frames, bytes, frameCost) {
  queue_.watch(wake_);
}

StreamSink::~StreamSink() { queue_.unwatch(wake_); }

void StreamSink::deliver(const pty::OutputFrame& frame) noexcept {
  std::lock_guard l(mu_);
  if (frame.Seq <= last_) return;
  if (!taskOwns_ && frame.Data.size() <= hostwire::maxFramePayload) {
    const hostwire::FrameHeader header =
        hostwire::encodeFrameHeader(hostwire::kindOutput, frame.Seq, static_cast<std::uint32_t>(frame.Data.size()));
    const std::array<std::string_view, 2> parts{std::string_view(header.data(), header.size()), frame.Data.view()};
    const std::size_t total = header.size() + frame.Data.size();
    base::Result<std::size_t> sent = base::sendNow(fd_, parts);
    if (sent.ok() && *sent == total) {
      last_ = frame.Seq;
      return;
    }
    taskOwns_ = true;
    if (sent.ok() && *sent > 0) {
      // Part of the frame is on the socket: the rest must follow before anything else.
      const std::size_t fromData = *sent > header.size() ? *sent - header.size() : 0;
      // With a 13-byte header, 5 bytes sent leave 8 header bytes and all the data; 20 sent leave
      // the data from byte 7.
      if (*sent < header.size()) rest_.assign(header.data() + *sent, header.size() - *sent);
      rest_.append(frame.Data.view().substr(fromData));
      last_ = frame.Seq;
      wake_.notify();
      return;
    }
    // Nothing went out (the socket is full, or broken: the task's own write reports that).
  }
  queue_.push(frame);
}

void StreamSink::skipThrough(std::uint64_t seq) {
  std::lock_guard l(mu_);
  if (seq > last_) last_ = seq;
}

base::Status StreamSink::take(std::string& batch, std::size_t limit, bool keep) {
  std::lock_guard l(mu_);
  batch.append(rest_);
  rest_.clear();
  while (batch.size() < limit) {
    std::optional<pty::OutputFrame> f = queue_.tryPop();
    if (!f) break;
    // Frames queued before skipThrough may already be covered by the replay.
    if (f->Seq <= last_) continue;
    base::Status st = hostwire::AppendFrame(batch, hostwire::kindOutput, f->Seq, f->Data.view());
    if (!st.ok()) return st;
    last_ = f->Seq;
  }
  // A non-empty batch still has to be written, so the reader stays off the socket until a later
  // take comes back empty.
  taskOwns_ = keep || !batch.empty();
  return base::Status::Ok();
}

std::uint64_t StreamSink::last() {
  std::lock_guard l(mu_);
  return last_;
}

}  // namespace tolvane::holdfast
