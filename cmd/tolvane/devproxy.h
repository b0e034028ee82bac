#pragma once
// Development mode: every request the service does not answer itself goes to the front-end dev
// server, unchanged, and its answer streams back as it comes (so hot reload's event streams and
// WebSocket work through it).
#include <string>

#include "server/http.h"

namespace tolvane::service {

inline constexpr std::string_view devServerURL = "http://127.0.0.1:5173";

// `upstream` is "http://host:port" with a numeric host.
server::Handler devProxy(std::string upstream);

}  // namespace tolvane::service
