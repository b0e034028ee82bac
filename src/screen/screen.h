#pragma once
// The emulated screen of one terminal session: the session's output is fed to a terminal
// emulator so the service can read what the terminal shows as plain text, without a browser.
//
// The read thread hands every chunk to Write, which only queues it; a thread of the screen's own
// applies the queue to the emulator in 4,096-byte steps. If the backlog grows past 262,144 bytes
// it is dropped and the emulator rebuilt empty: the screen gives up its state rather than slow
// the session down or grow without bound. Readers (Visible, Text) wait up to 500 ms for the
// backlog to drain, then read.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "screen/oscstrip.h"
#include "screen/repaint.h"

namespace tolvane::screen {

inline constexpr std::size_t maxQueuedBytes = 262144;
inline constexpr std::size_t applyStepBytes = 4096;
inline constexpr std::chrono::milliseconds settleLimit{500};
inline constexpr std::size_t scrollbackLines = 2000;

class emulator;

class Screen {
 public:
  // Starts the apply thread. Sessions make theirs at 80 x 24 and resize when the terminal starts.
  Screen(int cols, int rows);
  ~Screen();  // Close()
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  static std::shared_ptr<Screen> New(int cols, int rows) { return std::make_shared<Screen>(cols, rows); }

  // Queues output. Never waits for the emulator; safe from any thread.
  void Write(std::string_view p);
  void Write(std::span<const std::uint8_t> p) { Write(std::string_view(reinterpret_cast<const char*>(p.data()), p.size())); }
  // Queues a size change; the same size as last asked for, or a zero dimension, does nothing.
  void Resize(int cols, int rows);
  // Stops the apply thread after it has caught up (at most 500 ms). Later writes and resizes do
  // nothing; the last state stays readable. Idempotent.
  void Close();

  // The visible screen as text: one line per row, trailing spaces and trailing blank lines gone.
  std::string Visible();
  // The last n lines of scrollback plus visible screen, or all of it when n <= 0.
  std::string Text(int n);

 private:
  // One queued unit of work: output to feed, or a size change.
  struct op {
    bool resize = false;
    std::string data;     // output; consecutive writes share one op up to opMergeBytes
    std::size_t off = 0;  // bytes of data already taken by the apply thread
    int cols = 0, rows = 0;
  };
  static constexpr std::size_t opMergeBytes = 65536;

  // The queue of ops, oldest first: a ring whose slots keep their buffers, so queuing output
  // (on the terminal's read thread) does not allocate once the screen is running.
  class opQueue {
   public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    op& front() { return slots_[head_]; }
    op& back() { return slots_[(head_ + count_ - 1) % slots_.size()]; }
    op& push();  // a cleared op at the back
    void popFront();
    void popBack() { --count_; }
    void clear() { head_ = count_ = 0; }
    void releaseLargeBuffers();  // while idle

   private:
    std::vector<op> slots_;
    std::size_t head_ = 0, count_ = 0;
  };

  void run();
  void settle();
  void feedLocked(std::string_view p, bool force);
  std::string readLocked(bool withScrollback);

  std::mutex mu;  // guards queue, queued, inflight, reset, done, resets, osc, cols, rows
  std::condition_variable cond;
  opQueue queue;
  std::size_t queued = 0;
  bool inflight = false;
  bool reset = false;
  bool done = false;
  std::uint64_t resets = 0;  // backlog overflows so far (for diagnostics and benchmarks)
  oscStripper osc;
  int cols, rows;

  std::mutex emMu;  // guards em and guard; taken before mu when both are held
  std::unique_ptr<emulator> em;
  repaintGuard guard;

  std::mutex closeMu;  // serialises Close so the thread is joined once
  std::thread applier;

  friend struct ScreenProbe;  // tests and benchmarks: stall the apply thread, look inside
};

}  // namespace tolvane::screen
