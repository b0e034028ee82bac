#pragma once
// A Model Context Protocol server over a pair of file descriptors: JSON-RPC 2.0, one message per
// line. It answers initialize, ping and tools/list itself and runs every tools/call on a thread of
// its own, so a slow call (a wait for a quiet terminal) never holds up the others; a call the
// client cancels is abandoned and gets no answer.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agentmcp/context.h"
#include "base/error.h"

namespace tolvane::agentmcp {

// Protocol revisions this server speaks, newest first; a client asking for another gets the newest.
inline const std::vector<std::string> protocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// A longer line is refused with a parse error and skipped, so one runaway message cannot take
// the process's memory.
inline constexpr size_t maxMessageBytes = 16 << 20;

enum class FieldType { String, Integer, Number, Boolean, StringList, ObjectList, StringMap };

// One key of a tool's input record.
struct Field {
  std::string name;
  FieldType type = FieldType::String;
  bool optional = false;
  std::string description;  // empty: none in the schema
};

struct Content {
  enum Kind { Text, Image } kind = Text;
  std::string text;      // Text
  std::string data;      // Image: the raw bytes (sent as base64)
  std::string mimeType;  // Image
  static Content textItem(std::string t) { return {Text, std::move(t), {}, {}}; }
  static Content imageItem(std::string bytes, std::string mime) { return {Image, {}, std::move(bytes), std::move(mime)}; }
};

using ToolResult = std::vector<Content>;
// Arguments have passed the schema check when a handler sees them; an absent key stays absent.
using ToolHandler = std::function<base::Result<ToolResult>(Context&, const boost::json::object& args)>;

struct Tool {
  std::string name;
  std::string description;
  std::vector<Field> input;
  ToolHandler handler;
};

// The input schema of a tool, as tools/list shows it.
boost::json::object inputSchema(const std::vector<Field>& input);
// Checks arguments against the input record; the text is the checker's message.
base::Status validateArguments(const std::vector<Field>& input, const boost::json::value* args);

class MCPServer {
 public:
  MCPServer(std::string name, std::string version);
  ~MCPServer();
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  void AddTool(Tool tool);
  const std::vector<Tool>& tools() const { return tools_; }

  // Reads messages from `in` and writes answers to `out` until the input ends, writing fails or
  // Stop is called. When the input ends, running calls get `endGrace` to finish and answer (a
  // client may close its side and still read); after Stop, a failed write or the grace they are
  // cancelled and abandoned. Returns once no call runs. Fails only when reading the input fails.
  base::Status Serve(int in, int out);
  // Ends Serve from any thread (the interrupt handler).
  void Stop();

  void setEndGrace(std::chrono::steady_clock::duration d) { endGrace_ = d; }

 private:
  struct Call {
    Context ctx;
    bool abandoned = false;  // guarded by MCPServer::mu_
  };

  void handleLine(std::string_view line);
  void handleRequest(const boost::json::value& id, const std::string& method, const boost::json::value* params);
  void startCall(const boost::json::value& id, const boost::json::value* params);
  // The body of a call's thread: runs the tool and answers unless abandoned.
  void runCall(const Tool& tool, std::shared_ptr<Call> call, std::string key, boost::json::value id,
               boost::json::object argObj);
  void cancelCall(const boost::json::value* params);
  boost::json::object initializeResult(const boost::json::value* params) const;
  boost::json::object toolsList() const;
  void reply(const boost::json::value& id, boost::json::value result);
  void replyError(const boost::json::value& id, int code, std::string message);
  void send(const boost::json::value& msg);

  std::string name_;
  std::string version_;
  std::vector<Tool> tools_;
  int out_ = -1;
  std::chrono::steady_clock::duration endGrace_ = std::chrono::seconds(15);
  int wake_[2] = {-1, -1};  // Stop writes here to wake the reader

  std::mutex writeMu_;        // one message at a time on the output; taken before mu_ where both are
  bool writeFailed_ = false;  // guarded by writeMu_

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // by the request id's JSON text; guarded by mu_
  int running_ = 0;                                     // call threads alive; guarded by mu_
  bool stopped_ = false;                                // Stop was called; guarded by mu_
};

}  // namespace tolvane::agentmcp
