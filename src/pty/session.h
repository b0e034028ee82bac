#pragma once
// One live terminal inside the service: the terminal itself together with everything that
// watches its output. A thread per session reads the terminal and hands each chunk, in this
// order, to the output ring (which numbers it), the screen, the activity detector, the
// notification scanner and the fanout that reaches every attached viewer. The session also knows
// which viewer connection is primary (the one whose window size the terminal follows), carries
// small control messages between the viewers, and ends exactly once, whether its process exits
// or the service stops it.
//
// Locks: mu_ guards only the fields named beside it and is never held across a terminal call
// (PID() excepted, which only asks the terminal for a stored number); controlSubMu_ guards the
// control subscribers. The ring, fanout, detector, scanner and screen have locks of their own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "pty/backend.h"
#include "pty/config.h"
#include "pty/detector.h"
#include "pty/fanout.h"
#include "pty/input.h"
#include "pty/notify.h"
#include "pty/ring.h"
#include "screen/screen.h"
#include "sync/drop_queue.h"
#include "sync/oneshot.h"

namespace tolvane::pty {

inline constexpr std::string_view kStatusDead = "dead";

// Writing to a session that has no terminal.
inline const base::Sentinel ErrClosedPipe{"io: read/write on closed pipe"};

inline constexpr std::int64_t sessionRingCapacity = 1048576;
inline constexpr std::size_t sessionFanoutBuffer = 256;
inline constexpr std::size_t controlQueueCapacity = 16;
inline constexpr int sessionScreenCols = 80;
inline constexpr int sessionScreenRows = 24;
// The most one read of the terminal (and so one frame) takes: output that piles up while the
// reader is busy leaves in big frames, which keeps the frames per second, and so every view's
// messages per second, low when output is fast.
inline constexpr std::size_t readChunkSize = 65536;

// Control messages between the viewers of one session. A message is one shared immutable buffer
// handed to every queue as it is.
using ControlQueue = sync::DropQueue<Bytes>;

struct Throughput {
  std::int64_t BytesRead = 0;  // bytes ever recorded
  std::size_t RingBytes = 0;   // bytes held
  std::size_t RingCap = 0;     // capacity
  std::uint64_t Seq = 0;       // last sequence number
  std::size_t Frames = 0;      // frames held
  base::Duration Uptime{};     // time since the session was made
};

class Session {
 public:
  const std::string ID;
  const std::string Command;  // empty: the user's shell
  const std::string WorkDir;
  const std::vector<std::string> EnvVars;  // the session's own KEY=VALUE overrides
  const base::Time CreatedAt;

  // Use newSession.
  Session(std::string id, std::string command, std::string workDir, std::vector<std::string> envVars);
  // Closes the terminal (for a host-backed one this only detaches) and the screen if nobody
  // ended the session, and waits for the read thread.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- input and control ---
  // Sends input to the terminal in order without ever waiting for it: what the terminal takes at
  // once goes in now, the rest is queued for the session's own input thread. Returns the size of
  // `data`, or an error: without a terminal ErrClosedPipe, a full queue ErrInputFull, or the
  // failure of earlier queued input.
  base::Result<std::size_t> Write(std::string_view data);
  // Queues input as one unit (nothing else comes between its pieces) and returns its ticket;
  // `done` learns when all of it has reached the terminal, or why not (see InputQueue).
  base::Result<std::uint64_t> Queue(std::vector<InputPiece> pieces, InputQueue::Done done);
  // Takes back what of a queued unit is not written yet; false when it had already finished.
  bool Withdraw(std::uint64_t ticket);
  // Applies a new size to the screen and the terminal, unless it is the current size. No bounds.
  base::Status Resize(std::uint16_t cols, std::uint16_t rows);
  // Interrupts what runs in the terminal, dropping input still queued for it (as a terminal's own
  // interrupt key does); without a terminal, nothing.
  base::Status Interrupt();
  // Puts a saved screen snapshot into the history as one frame (and on the screen), with trailing
  // mode switches removed and alternate-screen entries flattened, ending on a new line. The
  // detector and the notification scanner do not see it.
  void Restore(std::string_view snapshot);
  // Records a notification posted through the API.
  void Notify(std::string_view title, std::string_view body, std::string_view sound);

  // --- viewer roles (connection ids are opaque) ---
  // Makes `id` primary and returns the previous primary ("" when none). Never refuses.
  std::string ClaimPrimary(const std::string& id);
  // Clears the primary only if it is `id`.
  void ReleasePrimary(const std::string& id);
  bool IsPrimary(const std::string& id) const;
  bool HasPrimary() const;

  // --- output ---
  std::shared_ptr<FrameQueue> Subscribe(std::shared_ptr<DirectSink> direct = nullptr) {
    return out_->Subscribe(std::move(direct));
  }
  void Unsubscribe(const std::shared_ptr<FrameQueue>& q) { out_->Unsubscribe(q); }
  Replay ReplayFrom(std::uint64_t seq, std::size_t maxBytes = noReplayLimit) const {
    return ring_->ReplayFrom(seq, maxBytes);
  }
  Replay ReplayNewest(std::size_t maxBytes) const { return ring_->ReplayNewest(maxBytes); }
  // The identifier of this session's output ring (its sequence numbers are only valid with it).
  const std::string& RingID() const { return ring_->ID(); }
  // A queue of up to 16 control messages; never closed by the session.
  std::shared_ptr<ControlQueue> SubscribeControl();
  void UnsubscribeControl(const std::shared_ptr<ControlQueue>& q);
  // Offers the message to every control queue without waiting; a full queue misses it.
  void BroadcastControl(Bytes data);
  void BroadcastControl(std::string_view data) { BroadcastControl(Bytes::copyOf(data)); }

  // --- state ---
  // "dead" once the session has ended, otherwise the detector's "working", "idle" or "waiting".
  std::string_view Status() const;
  base::Time LastOutput() const { return detector_.LastOutput(); }
  std::optional<pty::Notification> Notification() const { return notify_.latest(); }
  screen::Screen& Screen() const { return *screen_; }
  std::pair<std::uint16_t, std::uint16_t> Size() const;
  int PID() const;
  pty::Throughput Throughput() const;
  // Fired once when the session has ended (process exit, kill or shutdown).
  sync::OneShot& Done() { return done_; }
  bool EndedByShutdown() const;

  // --- used by the manager ---
  // Opens the terminal (through `backend` when given, else in this process) with `baseEnv`
  // overridden by EnvVars, and starts the read thread. Open errors are returned unchanged and
  // leave the session without a terminal.
  base::Status start(Backend* backend, const std::vector<std::string>& baseEnv, std::uint16_t cols, std::uint16_t rows);
  // Takes over a terminal that already runs elsewhere; `replay` (its held output) becomes the
  // first frame, seen by the screen but not by the detector or the scanner.
  void adopt(std::shared_ptr<Pty> pty, std::string_view replay, std::uint16_t cols, std::uint16_t rows);
  // Ends the session: closes the terminal and the screen, fires Done. Idempotent.
  void kill();
  // The service, not the process, ends the session: marks it so viewers can tell, then kill().
  void stopForShutdown();

 private:
  // The terminal as it is now (none before start), taken under the lock and used outside it.
  std::shared_ptr<Pty> terminal();
  // The terminal's input queue (none before start), likewise.
  std::shared_ptr<InputQueue> input();
  void startReader(std::shared_ptr<Pty> pty);
  void readLoop(std::shared_ptr<Pty> pty);
  // Screen, ring and fanout, for output that the detector and scanner must not see.
  void recordQuiet(std::string_view data);

  mutable std::mutex mu_;  // guards pty_, input_, primaryConn_, cols_, rows_, endedByShutdown_, reader_
  std::shared_ptr<Pty> pty_;
  std::shared_ptr<InputQueue> input_;
  std::string primaryConn_;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  bool endedByShutdown_ = false;
  std::thread reader_;

  const std::unique_ptr<Ring> ring_;
  const std::unique_ptr<Fanout> out_;
  mutable std::mutex controlSubMu_;  // guards controlSubs_
  std::vector<std::shared_ptr<ControlQueue>> controlSubs_;
  Detector detector_;
  notifyScanner notify_;
  const std::shared_ptr<screen::Screen> screen_;
  sync::OneShot done_;  // the exit signal; OneShot makes it happen once
};

std::shared_ptr<Session> newSession(std::string id, std::string command, std::string workDir,
                                    std::vector<std::string> envVars);

// `base` with every entry whose key an override sets removed, followed by all `overrides` in
// order. Keys are the text before the first "=" (only when "=" is not the first character).
std::vector<std::string> mergeEnv(const std::vector<std::string>& base, const std::vector<std::string>& overrides);

// The alternate-screen entries that Restore turns into line breaks, longest form first.
inline constexpr std::string_view altScreenEntries[] = {"\x1b[?1049h\x1b[H", "\x1b[?1049h", "\x1b[?1047h", "\x1b[?47h"};
// Where a mode switch (ESC "[" ["?"] digits/";" "h"|"l") that ends `s` starts, or npos.
std::size_t trailingModeAt(std::string_view s);
// `s` without the mode switches at its very end, one after another.
std::string_view stripSavedModes(std::string_view s);
// `s` with every alternate-screen entry replaced by "\r\n".
std::string flattenAltScreen(std::string_view s);

}  // namespace tolvane::pty
