/*
 * Runs one command on a terminal and fans its output out to the attached sinks. start opens the
 * terminal and hands it to a detached reader thread, which records each chunk in the ring and
 * delivers the resulting frame until a read fails, then closes the input queue and terminal and
 * marks the session exited. Callers copy the shared pointers under mu_ and use them after
 * releasing it, so a slow terminal call does not block the others. sinksMu_ guards the sink list
 * separately.
 */
#include "holdfast/session.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "pty/localpty.h"

namespace tolvane::holdfast {

session::session(std::string id, std::string command, std::string workDir, std::int64_t ringCap)
    : id_(std::move(id)),
      command_(std::move(command)),
      workDir_(std::move(workDir)),
      created_(std::chrono::system_clock::now()),
      ring_(pty::NewRing(ringCap <= 0 ? pty::defaultRingCapacity : ringCap)) {}

// start calls shared_from_this, so a session has to be owned by a shared_ptr before it is started.
std::shared_ptr<session> newSession(std::string id, std::string command, std::string workDir, std::int64_t ringCap) {
  return std::make_shared<session>(std::move(id), std::move(command), std::move(workDir), ringCap);
}

base::Status session::start(const std::vector<std::string>& env, std::uint16_t cols, std::uint16_t rows) {
  pty::Config cfg;
  cfg.Command = command_;
  cfg.WorkDir = workDir_;
  cfg.Env = env;
  cfg.Cols = cols;
  cfg.Rows = rows;
  auto opened = pty::Open(cfg);
  if (!opened.ok()) return opened.error();
  std::shared_ptr<pty::Pty> p = std::move(*opened);
  {
    // Set before the reader starts, so a command that ends at once still finds its input queue to
    // close.
    std::lock_guard l(mu_);
    pty_ = p;
    input_ = pty::NewInputQueue(p);
    cols_ = cols;
    rows_ = rows;
  }
  // The reader keeps the session alive until it has finished, even after a kill has taken the
  // session out of the host's map.
  std::thread([self = shared_from_this(), p] { self->readLoop(p); }).detach();
  return base::Status::Ok();
}

void session::readLoop(std::shared_ptr<pty::Pty> p) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), "session-read");
#endif
  std::vector<char> buf(readBufferSize);
  for (;;) {
    auto n = p->Read(buf);
    if (!n.ok()) break;
    if (*n == 0) continue;
    // Copied because the next read overwrites buf. Recording comes before delivery, so a sink
    // attached in between is handed a frame the ring already holds.
    pty::OutputFrame f = ring_->Record(pty::Bytes::copyOf(std::string_view(buf.data(), *n)));
    std::lock_guard l(sinksMu_);
    for (auto& s : sinks_) s->deliver(f);
  }
  std::shared_ptr<pty::InputQueue> in;
  {
    std::lock_guard l(mu_);
    in = input_;
  }
  if (in) in->Close();
  (void)p->Close();
  {
    // Set before exitCh_ fires here, so whoever this wakes sees running() return false.
    std::lock_guard l(mu_);
    exited_ = true;
  }
  exitCh_.fire();
}

void session::attach(std::shared_ptr<StreamSink> sink) {
  std::lock_guard l(sinksMu_);
  sinks_.push_back(std::move(sink));
}

void session::detach(const std::shared_ptr<StreamSink>& sink) {
  // Waits for a delivery in progress; once this returns, the reader hands the sink nothing more.
  std::lock_guard l(sinksMu_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
}

base::Status session::write(std::string_view data) {
  std::shared_ptr<pty::InputQueue> in;
  {
    std::lock_guard l(mu_);
    // close() clears pty_ but leaves input_, so pty_ decides whether there is still a process to
    // write to.
    if (pty_) in = input_;
  }
  if (!in) return base::Error::of(errNoProcess);
  return in->Send(data);
}

base::Status session::resize(std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<pty::Pty> p;
  {
    std::lock_guard l(mu_);
    p = pty_;
    // Recorded before the terminal is asked, so a finished session's size still follows the
    // service's view even though its closed terminal refuses.
    if (p) {
      cols_ = cols;
      rows_ = rows;
    }
  }
  if (!p) return base::Error::of(errNoProcess);
  return p->Resize(cols, rows);
}

base::Status session::interrupt() {
  std::shared_ptr<pty::Pty> p;
  std::shared_ptr<pty::InputQueue> in;
  {
    std::lock_guard l(mu_);
    p = pty_;
    in = input_;
  }
  if (!p) return base::Error::of(errNoProcess);
  if (in) in->Flush();
  return p->Interrupt();
}

void session::close() {
  std::shared_ptr<pty::Pty> p;
  std::shared_ptr<pty::InputQueue> in;
  {
    std::lock_guard l(mu_);
    // Leaves pty_ null, so a repeated close skips the terminal and later calls report
    // errNoProcess.
    p.swap(pty_);
    in = input_;
  }
  // The queue first: its thread may be waiting on the terminal, which the close then wakes.
  if (in) in->Close();
  if (p) (void)p->Close();
  // Can fire before the reader has finished, so running() may still be true; the reader fires it
  // again at its end.
  exitCh_.fire();
}

bool session::running() {
  std::lock_guard l(mu_);
  return !exited_;
}

hostwire::SessionInfo session::info() {
  hostwire::SessionInfo si;
  {
    std::lock_guard l(mu_);
    si.Cols = cols_;
    si.Rows = rows_;
    si.Alive = !exited_;
    // 0 before start and after close(); a command that ended by itself still has its terminal
    // object here.
    si.PID = pty_ ? pty_->Pid() : 0;
  }
  // Read without mu_ and apart from FirstSeq, so output arriving in between can make the two
  // disagree slightly.
  const pty::RingStats st = ring_->Stats();
  si.ID = id_;
  si.Command = command_;
  si.WorkDir = workDir_;
  si.Seq = st.Seq;
  si.FirstSeq = ring_->FirstSeq();
  si.BytesRead = st.BytesRead;
  si.RingBytes = static_cast<std::int64_t>(st.Bytes);
  si.RingCap = static_cast<std::int64_t>(st.Capacity);
  return si;
}

}  // namespace tolvane::holdfast
