/*
 * Brings the store's process records into line with what still runs after a restart or the loss of
 * the PTY host. At start-up adoptFromHost goes first and returns the ids to spare, then
 * reapLeftovers handles the rest; the other way round, processes the host still runs would be
 * reaped. Errors reported by the store or the host are logged, not returned, so start-up goes on.
 */
#include "recovery.h"

#include <map>

#include "base/log.h"
#include "pty/procid.h"

namespace tolvane::service {

std::set<std::string> adoptFromHost(store::Store& st, pty::Manager& manager, pty::Backend& backend) {
  std::set<std::string> held;
  auto running = backend.Running();
  if (!running) {
    base::logf("pty host: asking what it holds: %s", running.error().text().c_str());
    return held;
  }
  if (running->empty()) return held;
  auto sessions = st.ListSessions();
  if (!sessions) {
    base::logf("pty host: list sessions: %s", sessions.error().text().c_str());
    return held;
  }
  std::map<std::string, const store::Session*> known;
  for (const auto& s : *sessions) known.emplace(s.ID, &s);

  // Finished sessions are adopted too: their output replays and the session then ends here.
  for (const auto& r : *running) {
    // Entered before the lookup, so that a session this database does not know still counts as
    // held.
    held.insert(r.ID);
    auto it = known.find(r.ID);
    if (it == known.end()) {
      base::logf("pty host: holding session %s, which this database does not know; leaving it alone", r.ID.c_str());
      continue;
    }
    const store::Session& rec = *it->second;
    auto adopted = manager.Adopt(r.ID, rec.Command, rec.WorkDir, pty::ParseEnvVars(rec.EnvVars), r.Cols, r.Rows);
    if (!adopted) {
      base::logf("pty host: adopting %s: %s", r.ID.c_str(), adopted.error().text().c_str());
      // Taken out again so that reapLeftovers treats the session's recorded process as a leftover.
      held.erase(r.ID);
      continue;
    }
    // The start time is stored with the pid because the system reuses pids; the pair tells this
    // process from a later one with the same number.
    if (r.PID > 0) {
      if (auto start = pty::StartTime(r.PID)) {
        if (auto s = st.SetSessionProcess(r.ID, r.PID, *start); !s) {
          base::logf("pty host: recording the process for %s: %s", r.ID.c_str(), s.error().text().c_str());
        }
      }
    }
    if (adopted->complete) {
      base::logf("pty host: adopted %s (pid %d) with its whole scrollback", r.ID.c_str(), r.PID);
    } else {
      base::logf("pty host: adopted %s (pid %d), but its output outran the ring and the start of it is gone", r.ID.c_str(),
                 r.PID);
    }
  }
  return held;
}

namespace {

// Reaps the recorded processes of the sessions `pick` selects and clears their records. `what`
// says where they came from, for the log.
template <class Pick>
void reapRecorded(store::Store& st, Pick pick, const char* what) {
  auto sessions = st.ListSessions();
  if (!sessions) {
    base::logf("reap: list sessions: %s", sessions.error().text().c_str());
    return;
  }
  std::vector<pty::SessionProcess> leftovers;
  for (const auto& s : *sessions) {
    // A cleared record holds pid 0, as written below, so it is passed over on later runs.
    if (s.PID <= 0 || !pick(s.ID)) continue;
    leftovers.push_back({s.ID, static_cast<int>(s.PID), s.PIDStart});
  }
  if (leftovers.empty()) return;
  // Reaping comes before clearing, so if the service dies in between, the records remain for the
  // next start to try again.
  auto killed = pty::Reap(leftovers);
  if (!killed.empty()) base::logf("reap: cleaned up %zu process(es) left by %s", killed.size(), what);
  // Cleared whether killed or spared: a process that could not be proved ours is never ours.
  for (const auto& p : leftovers) {
    if (auto s = st.SetSessionProcess(p.SessionID, 0, 0); !s) {
      base::logf("reap: clear recorded process for %s: %s", p.SessionID.c_str(), s.error().text().c_str());
    }
  }
}

}  // namespace

// Without a PTY host the held set is empty, and every session with a recorded process is a
// candidate.
void reapLeftovers(store::Store& st, const std::set<std::string>& held) {
  reapRecorded(
      st, [&](const std::string& id) { return !held.count(id); }, "a previous run");
}

void reapLostHost(store::Store& st, const std::vector<std::string>& sessions) {
  std::set<std::string> lost(sessions.begin(), sessions.end());
  reapRecorded(
      st, [&](const std::string& id) { return lost.count(id) > 0; }, "the lost pty host");
}

}  // namespace tolvane::service
