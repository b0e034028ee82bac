#pragma once
// Telling a terminal's old process apart from whatever now has its process id, and cleaning up
// the processes a previous run left behind.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::pty {

// A terminal process as recorded for a session.
struct SessionProcess {
  std::string SessionID;
  int PID = 0;
  std::int64_t Start = 0;  // StartTime of PID when recorded, microseconds since the epoch; 0 = unknown
};

// Start time of process `pid` in microseconds since the Unix epoch, or nullopt when there is no
// such process (a zombie still counts: it holds its pid). Only ever compare the value for
// equality with one this function produced earlier; it is the same on every call for one process.
std::optional<std::int64_t> StartTime(int pid);

struct OwnershipCheck {
  std::string reason;  // empty when ok
  bool ok = false;
};

// Whether `pid` can be one of our terminals' main processes: those always lead their own
// process group, so anything else is not ours and killing its group would hit someone else.
OwnershipCheck looksLikeOurs(int pid);

// Kills (SIGKILL, whole process group) every recorded process that is provably the one that was
// recorded, logging one line per process left alone or killed; returns the ids of the sessions
// whose processes were killed. Entries without a start time are skipped silently. No waiting.
std::vector<std::string> Reap(const std::vector<SessionProcess>& recorded);

// "pid %d, ppid %d, process group %d, session %d", plus " (session leader)" when this process
// leads its session.
std::string Containment();

}  // namespace tolvane::pty
