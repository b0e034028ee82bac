/*
 * Turns a record into a running terminal in two steps on different pools: startTerminal creates it
 * or finds the one already running, and settleStartedTerminal then ties the store to the new
 * process.
 */
#include "api/terminal_start.h"

#include "base/log.h"
#include "pty/procid.h"
#include "pty/session.h"
#include "store/store.h"
#include "sync/offload.h"

namespace tolvane::api {

namespace {

void recordProcess(store::Store& st, const std::string& id, const pty::Session& live) {
  const int pid = live.PID();
  if (pid <= 0) return;
  auto start = pty::StartTime(pid);
  // A pid whose start time cannot be read is not recorded: alone, it could later name a different
  // process.
  if (!start) return;
  auto recorded = st.SetSessionProcess(id, pid, *start);
  if (!recorded) base::logf("record process for %s: %s", id.c_str(), recorded.error().text().c_str());
}

}  // namespace

boost::asio::awaitable<base::Result<pty::CreateResult>> startTerminal(pty::Manager& manager, const store::Session& rec,
                                                                      std::uint16_t cols, std::uint16_t rows) {
  // The lambda only borrows the manager and the record, so the caller must keep both alive until
  // the await finishes.
  co_return co_await sync::offloadTerminal([&]() -> base::Result<pty::CreateResult> {
    // A browser session is a record the desktop shell shows: a shell under its id would be a
    // terminal nobody asked for.
    if (rec.Kind == "browser") return base::Error(std::string(browserHasNoTerminal));
    return manager.CreateIfAbsent(rec.ID, rec.Command, rec.WorkDir, pty::ParseEnvVars(rec.EnvVars), cols, rows);
  });
}

void settleStartedTerminal(store::Store& st, const std::string& id, pty::Session& live) {
  recordProcess(st, id, live);
  auto snap = st.GetSessionSnapshot(id);
  if (snap && !snap->empty()) live.Restore(*snap);
}

}  // namespace tolvane::api
