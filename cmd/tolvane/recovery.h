#pragma once
// Start-up recovery: the terminals of the previous run come back as live sessions when the PTY
// host still holds them, and the processes nobody can read from any more are cleaned up, but
// only those provably the recorded ones.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pty/backend.h"
#include "pty/manager.h"
#include "store/store.h"

namespace tolvane::service {

// Adopts every session the host holds that the database knows, re-recording its process.
// Returns the ids of all sessions the host holds (known or not), less those that failed to adopt.
std::set<std::string> adoptFromHost(store::Store& st, pty::Manager& manager, pty::Backend& backend);

// Kills the recorded processes of sessions outside `held` that are still the recorded ones, and
// clears those records either way.
void reapLeftovers(store::Store& st, const std::set<std::string>& held);

// Kills the recorded processes of exactly `sessions` (those a lost host held) that are still the
// recorded ones, and clears those records either way.
void reapLostHost(store::Store& st, const std::vector<std::string>& sessions);

}  // namespace tolvane::service
