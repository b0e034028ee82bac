#pragma once
// A small blocking HTTP/1.1 client for the bridge's requests to the service and to the desktop
// shell's browser endpoint: one exchange per call, a deadline for the whole exchange, a cap on the
// answer body, and prompt abandonment when the tool call is cancelled.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentmcp/context.h"
#include "base/error.h"

namespace tolvane::agentmcp {

struct HTTPRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute http:// URL
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
  size_t maxBody = 8 << 20;  // answer bytes kept; the rest is not read
};

struct HTTPReply {
  int status = 0;
  std::string body;
};

// Sends the request and reads the answer. Fails only when the exchange cannot be completed up to
// the answer's head (bad URL, refused, deadline, cancelled); the error reads like
// `Get "http://...": connection refused`. A failure while reading the body is not reported: the
// bytes read so far are the body.
base::Result<HTTPReply> fetch(Context& ctx, const HTTPRequest& req);

}  // namespace tolvane::agentmcp
