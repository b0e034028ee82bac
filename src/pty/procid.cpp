#include "pty/procid.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/log.h"

namespace tolvane::pty {

OwnershipCheck looksLikeOurs(int pid) {
  pid_t group = ::getpgid(pid);
  if (group < 0 || group != pid) return {"is not its own process group leader", false};
  return {"", true};
}

std::vector<std::string> Reap(const std::vector<SessionProcess>& recorded) {
  std::vector<std::string> killed;
  for (const auto& p : recorded) {
    // Without a start time nothing proves the process is the old one. Pid 1 is excluded as well:
    // its negative, -1, would signal every process we are allowed to signal.
    if (p.PID <= 1 || p.Start == 0) continue;
    auto start = StartTime(p.PID);
    if (!start) continue;
    if (*start != p.Start) {
      base::logf("reap: pid %d belongs to another process now, leaving it alone", p.PID);
      continue;
    }
    auto check = looksLikeOurs(p.PID);
    if (!check.ok) {
      base::logf("reap: pid %d %s, leaving it alone", p.PID, check.reason.c_str());
      continue;
    }
    if (::kill(-p.PID, SIGKILL) != 0) {
      base::logf("reap: kill %d: %s", p.PID, base::Error::fromErrno(errno).text().c_str());
      continue;
    }
    base::logf("reap: killed pid %d left by a previous run (session %s)", p.PID, p.SessionID.c_str());
    killed.push_back(p.SessionID);
  }
  return killed;
}

std::string Containment() {
  const int pid = ::getpid();
  const int sid = ::getsid(0);  // -1 when it cannot be read
  std::string line = base::sprintf("pid %d, ppid %d, process group %d, session %d", pid, static_cast<int>(::getppid()),
                                   static_cast<int>(::getpgid(0)), sid);
  if (pid == sid) line += " (session leader)";
  return line;
}

}  // namespace tolvane::pty
