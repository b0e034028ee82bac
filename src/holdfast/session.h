#pragma once
// One terminal the host holds for the service: a process in a local pseudo-terminal, an output
// reader that numbers every chunk into the ring and hands it to every attached stream's sink, and
// the exit signal that ends every attached stream. A session stays in the host, finished or not,
// until it is killed, so a service that comes back later can still read what a finished command
// printed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "holdfast/stream_sink.h"
#include "hostwire/messages.h"
#include "pty/config.h"
#include "pty/input.h"
#include "pty/ring.h"
#include "sync/oneshot.h"

namespace tolvane::holdfast {

inline const base::Sentinel errNoProcess{"session has no running process"};

// Every stream of a host session's output keeps at most this many frames queued.
inline constexpr std::size_t sessionFanoutBuffer = 256;
// The most one read of the terminal (one frame) takes: what piled up while the reader was busy
// leaves in one frame, so fast output means few frames.
inline constexpr std::size_t readBufferSize = 65536;

class session : public std::enable_shared_from_this<session> {
 public:
  // ringCap of 0 or less means pty::defaultRingCapacity. No process yet.
  session(std::string id, std::string command, std::string workDir, std::int64_t ringCap);
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Starts the terminal with exactly `env` and, when both are non-zero, the given size; then
  // starts the output reader on its own thread. On failure the session keeps no process.
  base::Status start(const std::vector<std::string>& env, std::uint16_t cols, std::uint16_t rows);

  // Hands `data` to the terminal in order without waiting for it: what the terminal takes now
  // goes in at once, the rest waits in the session's bounded input queue, drained by a thread of
  // its own. A full or stuck queue refuses with pty::ErrInputFull.
  base::Status write(std::string_view data);
  base::Status resize(std::uint16_t cols, std::uint16_t rows);
  // Drops queued input (as the terminal's own interrupt key does) and interrupts at once.
  base::Status interrupt();
  // Kills the process group and waits for it, then completes the exit signal. The reader sets
  // `exited` itself once its next read fails.
  void close();
  bool running();
  hostwire::SessionInfo info();

  const std::string& id() const { return id_; }
  const std::string& command() const { return command_; }
  pty::Ring& ring() { return *ring_; }
  // A stream's sink gets every frame recorded from now on, on the reader's thread, until detach
  // has returned.
  void attach(std::shared_ptr<StreamSink> sink);
  void detach(const std::shared_ptr<StreamSink>& sink);
  // Fired when the session ends: its reader finished, or it was closed.
  sync::OneShot& exitCh() { return exitCh_; }

 private:
  void readLoop(std::shared_ptr<pty::Pty> p);

  const std::string id_;
  const std::string command_;
  const std::string workDir_;
  const std::chrono::system_clock::time_point created_;
  const std::unique_ptr<pty::Ring> ring_;
  std::mutex sinksMu_;  // guards sinks_; the reader holds it while it hands a frame over
  std::vector<std::shared_ptr<StreamSink>> sinks_;

  std::mutex mu_;  // guards pty_, input_, cols_, rows_, exited_
  std::shared_ptr<pty::Pty> pty_;
  std::shared_ptr<pty::InputQueue> input_;
  std::uint16_t cols_ = 0;
  std::uint16_t rows_ = 0;
  bool exited_ = false;

  sync::OneShot exitCh_;
};

std::shared_ptr<session> newSession(std::string id, std::string command, std::string workDir, std::int64_t ringCap);

}  // namespace tolvane::holdfast
