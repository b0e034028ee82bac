// Feeds an arbitrary byte stream to the agent bridge's MCP server as its standard input: line
// framing, JSON-RPC checks, dispatch, argument validation and cancellation, with a few tools whose
// handlers answer at once. Besides "never crash" (and no leak, no hang), it checks that every line
// the server writes is one JSON-RPC 2.0 answer: an object with "jsonrpc": "2.0", an "id", and
// exactly one of "result" and "error" (an error with an integer code and a text message).
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agentmcp/mcp_server.h"
#include "check.h"

using namespace tolvane;
namespace json = boost::json;

namespace {

void addTools(agentmcp::MCPServer& s) {
  using agentmcp::Field;
  using agentmcp::FieldType;
  s.AddTool({"echo",
             "answers with its arguments",
             {{"text", FieldType::String, false, "what to say"},
              {"times", FieldType::Integer, true, ""},
              {"ratio", FieldType::Number, true, ""},
              {"loud", FieldType::Boolean, true, ""},
              {"keys", FieldType::StringList, true, ""},
              {"items", FieldType::ObjectList, true, ""},
              {"env", FieldType::StringMap, true, ""}},
             [](agentmcp::Context&, const json::object& args) -> base::Result<agentmcp::ToolResult> {
               return agentmcp::ToolResult{agentmcp::Content::textItem(json::serialize(args))};
             }});
  s.AddTool({"fail", "always fails", {}, [](agentmcp::Context&, const json::object&) -> base::Result<agentmcp::ToolResult> {
               return base::Error("it failed");
             }});
  s.AddTool({"picture", "an image", {}, [](agentmcp::Context&, const json::object&) -> base::Result<agentmcp::ToolResult> {
               return agentmcp::ToolResult{agentmcp::Content::imageItem(std::string("\x89PNG\r\n", 6), "image/png")};
             }});
}

std::string readAll(int fd) {
  std::string out;
  ::lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void checkAnswer(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  check(!ec, "an answer is JSON");
  check(v.is_object(), "an answer is an object");
  const auto& o = v.get_object();
  const auto* version = o.if_contains("jsonrpc");
  check(version && version->is_string() && version->get_string() == "2.0", "jsonrpc 2.0");
  const auto* id = o.if_contains("id");
  check(id && (id->is_null() || id->is_string() || id->is_int64() || id->is_uint64()), "an id");
  const bool result = o.contains("result"), error = o.contains("error");
  check(result != error, "exactly one of result and error");
  if (error) {
    const auto* e = o.at("error").if_object();
    check(e && e->contains("code") && e->at("code").is_int64() && e->contains("message") && e->at("message").is_string(),
          "an error has a code and a message");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Input through a memory file (a pipe would need a second thread past 64 KiB); output likewise.
  int in = ::memfd_create("mcp-in", MFD_CLOEXEC);
  int out = ::memfd_create("mcp-out", MFD_CLOEXEC);
  if (in < 0 || out < 0) std::abort();
  for (std::size_t done = 0; done < size;) {
    ssize_t n = ::write(in, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
  ::lseek(in, 0, SEEK_SET);
  {
    agentmcp::MCPServer server("tolvane-mcp", "fuzz");
    addTools(server);
    server.setEndGrace(std::chrono::seconds(10));
    (void)server.Serve(in, out);
  }
  const std::string written = readAll(out);
  ::close(in);
  ::close(out);

  check(written.empty() || written.back() == '\n', "answers end with a newline");
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < written.size();) {
    std::size_t nl = written.find('\n', pos);
    checkAnswer(std::string_view(written).substr(pos, nl - pos));
    pos = nl + 1;
    lines++;
  }
  std::size_t inputLines = 1;
  for (std::size_t i = 0; i < size; i++) inputLines += data[i] == '\n';
  check(lines <= inputLines, "at most one answer per line");
  return 0;
}
