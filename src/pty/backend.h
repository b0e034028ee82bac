#pragma once
// Where terminals run. With a Backend set (the PTY host link), every new terminal is opened
// through it and outlives the service; without one, terminals are opened in this process.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pty/config.h"

namespace tolvane::pty {

// What a backend answers once it can run no more terminals (its host is gone and none could be
// started): the manager then drops it and opens this and every later terminal in this process.
inline const base::Sentinel ErrNoBackend{"no host to run terminals in"};

// One terminal held by a backend.
struct Running {
  std::string ID;          // the session identifier
  int PID = 0;             // its process
  std::uint16_t Cols = 0;  // its current size
  std::uint16_t Rows = 0;
  bool Alive = false;  // whether its process still runs
};

// What attaching to a backend's existing terminal yields.
struct AdoptedPty {
  std::shared_ptr<Pty> pty;
  std::string replay;     // the output the backend still holds for that terminal
  bool complete = false;  // the replay reaches back to the terminal's first output
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Attaches to the terminal the backend already runs for `id`.
  virtual base::Result<AdoptedPty> Adopt(const std::string& id) = 0;
  // Ends the backend's terminal for `id` and forgets it.
  virtual base::Status Kill(const std::string& id) = 0;
  // Starts a new terminal for session `id` and attaches to it.
  virtual base::Result<std::shared_ptr<Pty>> Open(const std::string& id, const Config& cfg) = 0;
  // Describes every terminal the backend holds.
  virtual base::Result<std::vector<pty::Running>> Running() = 0;
};

}  // namespace tolvane::pty
