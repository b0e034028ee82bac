/*
 * Speaks JSON-RPC over a pair of file descriptors, one message per line, and runs tool handlers
 * for the client. Serve() reads and splits the input on the calling thread, handleLine() checks
 * each message and handleRequest() dispatches it. Short requests are answered on that same thread,
 * while each accepted tools/call gets a detached thread that ends in runCall(). Running calls are
 * tracked under mu_ and output is serialised under writeMu_; mu_ may be taken while writeMu_ is
 * held, but not the other way round. Tools must be added before Serve() starts, because the tool
 * list is read without a lock.
 */
#include "agentmcp/mcp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <cmath>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace tolvane::agentmcp {

namespace json = boost::json;

namespace {

constexpr int parseError = -32700;
constexpr int invalidRequest = -32600;
constexpr int methodNotFound = -32601;
constexpr int invalidParams = -32602;

// Both list types map to array; what their items must be is added separately in inputSchema() and
// checked in checkField().
const char* typeName(FieldType t) {
  switch (t) {
    case FieldType::String: return "string";
    case FieldType::Integer: return "integer";
    case FieldType::Number: return "number";
    case FieldType::Boolean: return "boolean";
    case FieldType::StringList:
    case FieldType::ObjectList: return "array";
    case FieldType::StringMap: return "object";
  }
  return "";
}

// The JSON Schema type word of a value, as a checker reports what it got.
const char* jsonKind(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64: return "integer";
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "";
}

// A whole double counts as an integer, so 3.0 and 1e3 pass and 3.5 does not. argInt() later
// converts such doubles and clamps the huge ones.
bool isInteger(const json::value& v) {
  if (v.is_int64() || v.is_uint64()) return true;
  if (!v.is_double()) return false;
  double d = v.get_double();
  return std::isfinite(d) && d == std::floor(d);
}

std::string mismatch(const std::string& where, const char* want, const json::value& got) {
  return where + ": want " + want + ", got " + jsonKind(got);
}

// Empty when `v` fits the field.
std::string checkField(const Field& f, const json::value& v) {
  std::string where = "property " + base::quote(f.name);
  switch (f.type) {
    case FieldType::String:
      if (!v.is_string()) return mismatch(where, "string", v);
      break;
    case FieldType::Integer:
      if (!isInteger(v)) return mismatch(where, "integer", v);
      break;
    case FieldType::Number:
      if (!v.is_number()) return mismatch(where, "number", v);
      break;
    case FieldType::Boolean:
      if (!v.is_bool()) return mismatch(where, "boolean", v);
      break;
    case FieldType::StringList:
    case FieldType::ObjectList: {
      if (!v.is_array()) return mismatch(where, "array", v);
      const auto& a = v.get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        // Stops at the first item that does not fit and names its zero-based index, so a number in
        // second place is reported as item 1.
        bool fits = f.type == FieldType::StringList ? a[i].is_string() : a[i].is_object();
        if (!fits) {
          return mismatch(where + " item " + std::to_string(i), f.type == FieldType::StringList ? "string" : "object", a[i]);
        }
      }
      break;
    }
    case FieldType::StringMap: {
      if (!v.is_object()) return mismatch(where, "object", v);
      for (const auto& kv : v.get_object()) {
        if (!kv.value().is_string()) return mismatch(where + " key " + base::quote(kv.key()), "string", kv.value());
      }
      break;
    }
  }
  return "";
}

}  // namespace

// Describes the same rules that validateArguments() enforces, so a new field type needs a change
// in both paths. Properties keep the order of the fields; a tool without fields gets just the
// object type, and required is left out when every field is optional.
json::object inputSchema(const std::vector<Field>& input) {
  json::object schema;
  schema["type"] = "object";
  if (input.empty()) return schema;
  json::object props;
  json::array required;
  for (const auto& f : input) {
    json::object p;
    p["type"] = typeName(f.type);
    if (f.type == FieldType::StringList) p["items"] = json::object{{"type", "string"}};
    if (f.type == FieldType::ObjectList) p["items"] = json::object{{"type", "object"}};
    if (f.type == FieldType::StringMap) p["additionalProperties"] = json::object{{"type", "string"}};
    if (!f.description.empty()) p["description"] = f.description;
    props[f.name] = std::move(p);
    if (!f.optional) required.push_back(json::string(f.name));
  }
  schema["properties"] = std::move(props);
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// Missing or null arguments count as an empty object, so they pass when no field is required. Only
// the first problem is reported. Properties the tool does not declare are ignored, but a declared
// one that is present as null fails even when optional, since null fits none of the types.
base::Status validateArguments(const std::vector<Field>& input, const json::value* args) {
  auto fail = [](const std::string& why) { return base::Error("validating \"arguments\": " + why); };
  static const json::object none;
  const json::object* obj = &none;
  if (args && !args->is_null()) {
    if (!args->is_object()) return fail(mismatch("arguments", "object", *args));
    obj = &args->get_object();
  }
  for (const auto& f : input) {
    const json::value* v = obj->if_contains(f.name);
    if (!v) {
      if (!f.optional) return fail("missing required property " + base::quote(f.name));
      continue;
    }
    if (auto why = checkField(f, *v); !why.empty()) return fail(why);
  }
  return {};
}

MCPServer::MCPServer(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {
  // The pipe lets Stop() wake the poll in Serve(). It is non-blocking so that Stop() cannot hang
  // on a full pipe. If it cannot be created, both ends are -1 and Serve() polls the input alone.
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

MCPServer::~MCPServer() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

// Growing the vector may move its elements, and call threads hold pointers to them, so this must
// not run while calls are active.
void MCPServer::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

// Wakes Serve() in either place it may be waiting: the flag and the notify end the grace period
// after end of input, the byte in the pipe ends the poll.
void MCPServer::Stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  idle_.notify_all();
  if (wake_[1] >= 0) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
  }
}

base::Status MCPServer::Serve(int in, int out) {
  // Set before any call thread exists, so those threads can read it without a lock.
  out_ = out;
  base::Status result;
  std::string pending;
  bool skipping = false;  // inside a line already refused as too long
  std::string buf(64 * 1024, '\0');
  bool inputEnded = false;
  for (;;) {
    {
      // Tested on each pass because a call thread may be the one that found the output broken; its
      // Stop() wakes the poll below and brings the loop back out.
      std::lock_guard lk(writeMu_);
      if (writeFailed_) break;  // the client is gone
    }
    pollfd fds[2] = {{in, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Error::fromErrno("read standard input", errno);
      break;
    }
    // Checked before reading, so a stop takes precedence over input that is already waiting.
    if (wake_[0] >= 0 && fds[1].revents) break;
    ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      result = base::Error::fromErrno("read standard input", errno);
      break;
    }
    if (got == 0) {
      // A last line without a newline is still a message, unless it belongs to one already
      // refused.
      if (!skipping && !pending.empty()) handleLine(pending);
      inputEnded = true;
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(got));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a newline nl is npos and the part is the whole rest of the chunk. A chunk holding
      // one full line and the start of another handles the first and leaves the start in pending
      // for the next read.
      std::string_view part = chunk.substr(0, nl);
      if (!skipping) {
        // The limit excludes the newline, and a line of exactly maxMessageBytes is accepted. A
        // longer one is answered once with an error, then dropped up to its newline, so pending
        // cannot grow past the limit.
        if (pending.size() + part.size() > maxMessageBytes) {
          replyError(nullptr, parseError, "Parse error: message longer than " + std::to_string(maxMessageBytes) + " bytes");
          pending.clear();
          skipping = true;
        } else {
          pending.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!skipping) handleLine(pending);
      pending.clear();
      skipping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  // Held from here to the return, except inside the waits, which release it so that finishing
  // threads can lower running_.
  std::unique_lock lk(mu_);
  if (inputEnded) {
    // Let the calls in flight answer unless the client is gone or an interrupt arrives meanwhile.
    idle_.wait_for(lk, endGrace_, [&] { return running_ == 0 || stopped_; });
  }
  // Whatever is still running has lost its client: cancel it and wait until every thread is out.
  for (auto& [id, call] : calls_) {
    // Makes runCall() drop its answer; the cancel then wakes a handler that is sleeping or in an
    // HTTP exchange.
    call->abandoned = true;
    call->ctx.cancel();
  }
  // The detached threads use this object, so returning earlier would let the owner destroy it
  // under them. There is no time limit: a handler that ignores cancellation holds Serve() here.
  idle_.wait(lk, [&] { return running_ == 0; });
  return result;
}

void MCPServer::handleLine(std::string_view line) {
  // Accepts lines ending in CRLF as well.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (base::trimSpace(line).empty()) return;
  boost::system::error_code ec;
  json::value msg = json::parse(line, ec);
  if (ec) return replyError(nullptr, parseError, "Parse error: " + ec.message());
  if (!msg.is_object()) return replyError(nullptr, invalidRequest, "Invalid Request: a message must be a JSON object");
  const auto& o = msg.get_object();
  const json::value* id = o.if_contains("id");
  // Only an id of these kinds is echoed back; otherwise the error carries a null id.
  bool validId = id && (id->is_string() || id->is_int64() || id->is_uint64());
  const json::value* version = o.if_contains("jsonrpc");
  const json::value* method = o.if_contains("method");
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return replyError(validId ? *id : json::value(nullptr), invalidRequest, "Invalid Request: jsonrpc must be \"2.0\"");
  }
  if (!method) {
    // An answer to a request of ours; this server sends none, so there is nothing to match.
    if (o.contains("result") || o.contains("error")) return;
    return replyError(validId ? *id : json::value(nullptr), invalidRequest, "Invalid Request: no method");
  }
  if (!method->is_string())
    return replyError(validId ? *id : json::value(nullptr), invalidRequest, "Invalid Request: method must be a string");
  // An id that is present but null lands here too; only a message with no id at all counts as a
  // notification.
  if (id && !validId) return replyError(nullptr, invalidRequest, "Invalid Request: id must be a string or an integer");
  const json::value* params = o.if_contains("params");
  // Positional parameters in an array are refused. In a notification they are dropped silently,
  // because notifications get no answer.
  if (params && !params->is_object() && !params->is_null()) {
    if (id) return replyError(*id, invalidParams, "Invalid params: params must be an object");
    return;
  }
  std::string m(method->get_string());
  if (!id) {
    // Notifications: none is answered, unknown ones are ignored.
    if (m == "notifications/cancelled") cancelCall(params);
    return;
  }
  handleRequest(*id, m, params);
}

// Runs on the reading thread, so nothing here may block for long. tools/call only starts a thread,
// which leaves the loop free to read a cancellation for it.
void MCPServer::handleRequest(const json::value& id, const std::string& method, const json::value* params) {
  if (method == "initialize") return reply(id, initializeResult(params));
  if (method == "ping") return reply(id, json::object{});
  if (method == "tools/list") return reply(id, toolsList());
  if (method == "tools/call") return startCall(id, params);
  replyError(id, methodNotFound, "Method not found: " + method);
}

json::object MCPServer::initializeResult(const json::value* params) const {
  // The first entry is the fallback: a client asking for a version in the list gets that one, and
  // a client asking for an unknown one, or for none, gets the front.
  std::string version = protocolVersions.front();
  if (params && params->is_object()) {
    if (auto* v = params->get_object().if_contains("protocolVersion"); v && v->is_string()) {
      for (const auto& known : protocolVersions) {
        if (v->get_string() == known) version = known;
      }
    }
  }
  json::object result;
  result["protocolVersion"] = version;
  result["capabilities"] = json::object{{"tools", json::object{{"listChanged", false}}}};
  result["serverInfo"] = json::object{{"name", name_}, {"version", version_}};
  return result;
}

json::object MCPServer::toolsList() const {
  json::array list;
  for (const auto& t : tools_) {
    json::object o;
    o["name"] = t.name;
    o["description"] = t.description;
    o["inputSchema"] = inputSchema(t.input);
    list.push_back(std::move(o));
  }
  return json::object{{"tools", std::move(list)}};
}

// Failures take two forms. A missing name or an unknown tool is a JSON-RPC error, while arguments
// that do not fit the schema give a normal result marked isError, the same shape as a failing
// handler.
void MCPServer::startCall(const json::value& id, const json::value* params) {
  const json::object* p = params && params->is_object() ? &params->get_object() : nullptr;
  const json::value* name = p ? p->if_contains("name") : nullptr;
  if (!name || !name->is_string()) return replyError(id, invalidParams, "Invalid params: tools/call needs a tool name");
  const Tool* tool = nullptr;
  for (const auto& t : tools_) {
    // The loop runs on after a match, so of two tools with the same name the one added last is
    // called.
    if (t.name == name->get_string()) tool = &t;
  }
  if (!tool) return replyError(id, invalidParams, "unknown tool " + base::quote(name->get_string()));
  const json::value* args = p->if_contains("arguments");
  if (auto st = validateArguments(tool->input, args); !st) {
    json::array content{json::object{{"type", "text"}, {"text", st.error().text()}}};
    return reply(id, json::object{{"content", std::move(content)}, {"isError", true}});
  }
  json::object argObj = args && args->is_object() ? args->get_object() : json::object{};

  auto call = std::make_shared<Call>();
  // The JSON text keeps number and string ids apart: 1 and "1" give different keys. cancelCall()
  // builds its key the same way.
  std::string key = base::toJSON(id);
  {
    std::lock_guard lk(mu_);
    // Registered and counted before the thread starts; otherwise a cancellation read next could
    // miss the call, or Serve() could see a count of 0 and return too early.
    calls_[key] = call;
    ++running_;
  }
  // The id and the arguments are copied in because they belong to the message parsed in
  // handleLine(), which is gone once that returns. The tool is passed as a pointer into tools_.
  std::thread([this, tool, call = std::move(call), key, id = json::value(id), argObj = std::move(argObj)]() mutable {
    runCall(*tool, std::move(call), std::move(key), std::move(id), std::move(argObj));
    // Last: Serve returns once this count is 0, so everything the call held is gone by then.
    std::lock_guard lk(mu_);
    // Notified with the lock held, so Serve() cannot return, and the object be destroyed, before
    // notify_all is done with idle_.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

// Runs the handler without holding a lock, so it may block. A handler error becomes a result with
// isError and the error text, not a JSON-RPC error.
void MCPServer::runCall(const Tool& tool, std::shared_ptr<Call> call, std::string key, json::value id, json::object argObj) {
  auto res = tool.handler(call->ctx, argObj);
  json::object result;
  json::array content;
  if (res) {
    for (const auto& c : *res) {
      if (c.kind == Content::Image) {
        // JSON strings cannot carry raw bytes, hence the Base64.
        content.push_back(json::object{{"type", "image"}, {"data", base::encodeBase64(c.data)}, {"mimeType", c.mimeType}});
      } else {
        content.push_back(json::object{{"type", "text"}, {"text", c.text}});
      }
    }
    result["content"] = std::move(content);
  } else {
    content.push_back(json::object{{"type", "text"}, {"text", res.error().text()}});
    result["content"] = std::move(content);
    result["isError"] = true;
  }
  bool abandoned;
  {
    std::lock_guard lk(mu_);
    // Read under the same lock that removes the entry, so a cancellation either comes first and
    // suppresses the answer or finds no call and changes nothing.
    abandoned = call->abandoned;
    auto it = calls_.find(key);
    // If the client reused an id that was still running, the entry now belongs to the newer call
    // and must stay.
    if (it != calls_.end() && it->second == call) calls_.erase(it);
  }
  // Sent after mu_ is released: a failed write calls Stop(), which locks mu_ and would deadlock.
  if (!abandoned) reply(id, std::move(result));
}

void MCPServer::cancelCall(const json::value* params) {
  if (!params || !params->is_object()) return;
  const json::value* id = params->get_object().if_contains("requestId");
  if (!id) return;
  // An id that is unknown or already finished is ignored. The cancel hooks run with mu_ held, so a
  // hook must not call anything that locks it again.
  std::lock_guard lk(mu_);
  auto it = calls_.find(base::toJSON(*id));
  if (it == calls_.end()) return;
  it->second->abandoned = true;
  it->second->ctx.cancel();
}

void MCPServer::reply(const json::value& id, json::value result) {
  send(json::object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void MCPServer::replyError(const json::value& id, int code, std::string message) {
  send(json::object{
      {"jsonrpc", "2.0"}, {"id", id}, {"error", json::object{{"code", code}, {"message", std::move(message)}}}});
}

// The lock covers the whole line, so answers from different threads cannot mix even when one takes
// several writes.
void MCPServer::send(const json::value& msg) {
  std::string line = base::toJSONLine(msg);
  std::lock_guard lk(writeMu_);
  if (writeFailed_) return;
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The first failed write is final: later messages are dropped, and Stop() makes Serve()
      // leave its loop. A closed pipe is reported this way only if the process ignores SIGPIPE.
      writeFailed_ = true;
      Stop();
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace tolvane::agentmcp
