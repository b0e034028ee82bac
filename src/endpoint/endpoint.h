#pragma once
// The endpoint file: where a running service can be reached and with which token. The service
// rewrites it at every start; programs inside its terminals read it before each request, so they
// find a restarted service on its new port.
#include <string>

#include "base/error.h"

namespace tolvane::endpoint {

struct Endpoint {
  std::string URL;    // "url": "http://" and the bound address, no trailing slash
  std::string Token;  // "token"
};

// Writes {"url":...,"token":...} compactly (no trailing newline) to path + ".tmp" with mode 0600,
// then renames it over `path`. Returns the first error; a failed write leaves the temporary file.
base::Status Write(const std::string& path, const Endpoint& ep);

// Reads a file of that form; unknown keys are ignored. Fails with "endpoint file is incomplete"
// when the url or the token is missing or empty.
base::Result<Endpoint> Read(const std::string& path);

inline const base::Sentinel ErrIncomplete{"endpoint file is incomplete"};

}  // namespace tolvane::endpoint
