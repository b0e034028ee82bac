#pragma once
// Pieces shared by the sessions resource and the agent operations: refusal texts, limits, the
// lineage line of agent-started sessions, browser URL checks and small body decoding.
#include <cstddef>
#include <string>
#include <string_view>

#include "api/json.h"
#include "base/error.h"
#include "store/records.h"

namespace tolvane::api {

inline constexpr std::string_view agentOffMessage = "agent control is off: turn it on under Settings, Experimental";

inline constexpr std::size_t maxChildren = 25;
inline constexpr std::uint16_t defaultCols = 100;
inline constexpr std::uint16_t defaultRows = 30;
inline constexpr std::string_view parentKey = "TOLVANE_PARENT=";

// The session that started `rec` (its TOLVANE_PARENT line), or "" when an agent did not.
std::string parentOf(const store::Session& rec);

// A browser session's address: trimmed, "https://" assumed when no scheme is given, only http
// and https, a host required; the scheme written in lower case.
base::Result<std::string> normalizeURL(std::string_view text);

// Reads the listed keys of the request body; false (and `reply` set to 400 "invalid body") when
// the body is not one JSON value of the right shape.
template <class... T>
bool decodeFields(server::Response& reply, const server::Exchange& ex, Field<T>... fs) {
  auto v = parseBody(ex);
  if (!v || !readFields(*v, fs...)) {
    reply = jsonError(ex.request, invalidBodyMessage, server::http::status::bad_request);
    return false;
  }
  return true;
}

}  // namespace tolvane::api
