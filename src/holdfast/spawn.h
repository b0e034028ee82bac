#pragma once
// Finding the PTY host or starting one. The host writes its log beside its socket, so that a
// host which starts but never answers can be explained by its own last words.
#include <memory>
#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "holdfast/client.h"

namespace tolvane::holdfast {

inline constexpr auto connectWait = std::chrono::seconds(10);
inline constexpr auto connectRetry = std::chrono::milliseconds(50);

// The socket path with ".log" appended.
std::string LogPath(const std::string& socket);
// The last five lines of the host's log joined by "; ", or "" when it cannot be read.
std::string tailLog(const std::string& socket);

// Starts `binary` as a host on `socket` (arguments -socket and -idle only), its output appended
// to the log, and returns without waiting for it to be ready. A task waits for the child so that
// a host ending while the service runs is not left a zombie.
base::Status Spawn(const std::string& binary, const std::string& socket, base::Duration idle);

struct Connected {
  std::shared_ptr<Client> client;
  bool spawned = false;  // this call started the host
};

// Dials a running host; failing that (unless it speaks another protocol) starts one and dials
// it for up to 10 s.
base::Result<Connected> Connect(const std::string& binary, const std::string& socket, const std::string& version,
                                base::Duration idle);

}  // namespace tolvane::holdfast
