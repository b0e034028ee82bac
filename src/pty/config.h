#pragma once
// How a terminal is started and what a running terminal offers. Every terminal implementation
// (the local pseudo-terminal here, the host-backed one in the host link) speaks this interface,
// so a session never knows where its terminal actually runs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::pty {

// Returned by Open on a platform without pseudo-terminals.
inline const base::Sentinel ErrUnsupported{"pty: not supported on this platform"};
// Returned by operations on a terminal whose Close has begun (a Read blocked at that moment
// returns it too).
inline const base::Sentinel ErrClosed{"pty: terminal closed"};
// Returned by Read when the controller side reports end of file (macOS does this when the last
// process holding the terminal side exits; Linux reports an input/output error instead).
inline const base::Sentinel ErrEOF{"EOF"};

struct Config {
  std::string Command;           // empty: the user's interactive shell
  std::string WorkDir;           // empty: inherit the starting process's directory
  std::vector<std::string> Env;  // the child's complete environment, KEY=VALUE each
  std::uint16_t Cols = 0;        // initial width; 0 = not given
  std::uint16_t Rows = 0;        // initial height; 0 = not given
};

// A running terminal. All operations may be called from different threads at once; in
// particular Close may run while another thread is blocked in Read, which then returns an error.
class Pty {
 public:
  virtual ~Pty() = default;

  // Ends the terminal and its process. A second call returns success at once.
  virtual base::Status Close() = 0;
  // Interrupts what runs in the terminal (SIGINT to its process group).
  virtual base::Status Interrupt() = 0;
  // Process id of the terminal's main process, 0 when there is none. Still valid after Close.
  virtual int Pid() = 0;
  // Blocks until output is available and returns the number of bytes placed in `buffer`
  // (always > 0), or an error once the terminal is gone. Everything already waiting is taken, up
  // to the buffer's size, so output that piles up while the reader is busy comes out in few big
  // reads rather than many small ones. Meant for one reading thread.
  virtual base::Result<std::size_t> Read(std::span<char> buffer) = 0;
  // Sets the terminal's window size in character cells.
  virtual base::Status Resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Sends input to the terminal: all of `data` (its size is returned) or an error.
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
  // Writes as much of `data` as the terminal takes at once, never waiting; returns how much
  // (possibly 0). Terminals whose writes always wait for a round trip take nothing here, and the
  // caller falls back to Write where waiting is allowed.
  virtual base::Result<std::size_t> TryWrite(std::string_view) { return std::size_t{0}; }
};

// Starts a terminal on this machine (a pseudo-terminal in this process). Start failures return
// the underlying error (for example "chdir /missing: No such file or directory") and leave
// nothing open and no child behind.
base::Result<std::shared_ptr<Pty>> Open(const Config& cfg);

// The user's shell: SHELL from this process's environment, or "/bin/bash" when unset or empty.
std::string DefaultShell();

}  // namespace tolvane::pty
