#pragma once
// The bridge's tools: ten that drive the service's terminal sessions and eight that drive browser
// sessions through the desktop shell. Handlers keep no state between calls.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentmcp/mcp_server.h"
#include "agentmcp/service.h"

namespace tolvane::agentmcp {

inline constexpr auto keyGap = std::chrono::milliseconds(30);
inline constexpr auto pollEvery = std::chrono::milliseconds(500);
inline constexpr auto browserTimeout = std::chrono::seconds(70);
inline constexpr size_t maxBrowserAnswer = 16 << 20;

// The receiver of every tool handler.
struct tools {
  Service service;

  // Fails unless the user has agent control switched on.
  base::Status requireOn(Context& ctx) const;

  // One request to the desktop shell's browser endpoint; null for an empty answer.
  base::Result<boost::json::value> browserDo(Context& ctx, const std::string& method, const std::string& path,
                                             const std::optional<boost::json::value>& body = std::nullopt,
                                             bool decode = true) const;
  // agent-api.json beside the service's endpoint file, or empty without one.
  std::string browserEndpointFile() const;
  // The browser session to act on: the one given, or the only one open.
  base::Result<std::string> resolveBrowser(Context& ctx, const std::string& session) const;
};

// The key names send_key accepts and their bytes.
struct KeyName {
  std::string_view name;
  std::string_view bytes;
};
const std::vector<KeyName>& keys();
// The sixteen names in byte order, joined with ", ".
std::string keyList();
// The bytes of one key name, or the unknown-key error.
base::Result<std::string> keyBytes(const std::string& name);

// wait_until_quiet's quiet threshold and time limit in seconds from the agent's numbers: 3 and
// 60 when not positive, the limit at most 300.
struct QuietPlan {
  double quietSeconds;
  double limitSeconds;
};
QuietPlan quietPlan(double quietSeconds, double timeoutSeconds);

// The list_sessions text of a decoded session list.
base::Result<std::string> formatSessions(const boost::json::value& list, const std::string& self);

void registerTerminalTools(MCPServer& server, std::shared_ptr<const tools> t);
void registerBrowserTools(MCPServer& server, std::shared_ptr<const tools> t);

// The MCP server named "tolvane" with all eighteen tools registered.
std::unique_ptr<MCPServer> New(Service service, std::string version);

}  // namespace tolvane::agentmcp
