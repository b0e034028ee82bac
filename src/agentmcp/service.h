#pragma once
// The bridge's client of the service's HTTP API. The address is looked up again before every
// request, so a service that restarted on another port or with another token is found without
// restarting the bridge.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <utility>

#include "agentmcp/context.h"
#include "agentmcp/httpclient.h"
#include "base/error.h"

namespace tolvane::agentmcp {

inline constexpr auto serviceTimeout = std::chrono::seconds(15);
inline constexpr size_t maxServiceAnswer = 8 << 20;

// A refusal from the service or the desktop shell: "message (status)".
struct APIError {
  int Status = 0;
  std::string Message;
  std::string text() const;
};
// The error value of an APIError; tests read the status back through `apiStatus`.
base::Error apiError(int status, std::string message);
int apiStatus(const base::Error& e);  // 0 when `e` is not an APIError

// The reason phrase of an HTTP status ("Not Found"), empty for codes without one.
std::string reasonPhrase(int status);

// Turns an answer of 300 or above into an APIError: the body's "error" when it has one, else the
// reason phrase.
base::Error refusal(const HTTPReply& reply);

// The JSON of a successful answer: null when empty or not wanted, else the decoded value.
base::Result<boost::json::value> decodeAnswer(const HTTPReply& reply, bool decode);

struct Service {
  std::string URL;
  std::string Token;
  std::string Session;
  std::string EndpointFile;

  // Base URL and token for the next request: the endpoint file when it reads cleanly, else the
  // environment's URL and token (even when empty).
  std::pair<std::string, std::string> address() const;

  // One request to the API. `path` begins with "/api/v1/". With `decode`, a success with a
  // non-empty body returns the decoded JSON (else null); callers pick the fields they need.
  base::Result<boost::json::value> request(Context& ctx, const std::string& method, const std::string& path,
                                           const std::optional<boost::json::value>& body = std::nullopt,
                                           bool decode = true) const;
};

// "/api/v1/sessions/" + id as one escaped path segment + rest; fails for a blank id.
base::Result<std::string> sessionPath(const std::string& id, const std::string& rest);

// The id of the session that started a session, from its stored environment text; empty if none.
std::string parentFrom(const std::string& envVars);

// Percent-encodes everything outside the unreserved set, for one path segment or query value.
std::string escapeComponent(const std::string& s);

}  // namespace tolvane::agentmcp
