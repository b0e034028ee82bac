#pragma once
// The JSON messages of the link: each is one object on one line. Encoding writes a record's keys
// in field order and leaves out the keys marked "omitted when empty" when they are empty or 0.
// Decoding ignores unknown keys, reads absent or null optional keys as empty or 0, and fails
// (with ErrBadMessage in the chain) on text that is not one JSON object, on a value of the wrong
// type or range, and on a missing key that every sender writes.
#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::hostwire {

// The first message on every connection from the host, and the opening line of a control
// connection from the service.
struct Hello {
  int64_t Major = 0;              // "hello", always written
  std::string Host;               // "host": the host's version text
  std::string Service;            // "service": the service's version text
  std::vector<std::string> Caps;  // "caps": optional capabilities; none are defined yet

  bool operator==(const Hello&) const = default;
};

// The opening line of a stream connection.
struct Attach {
  std::string Session;  // "attach": never empty
  uint64_t From = 0;    // "from": the last frame the caller already has; 0 means from the start

  bool operator==(const Attach&) const = default;
};

// The opening line as the host reads it: the keys of both opening lines, each optional.
struct openingLine {
  int64_t Hello = 0;
  std::string Service;
  std::string Attach;
  uint64_t From = 0;

  bool operator==(const openingLine&) const = default;
};

// The host's one JSON message on a stream connection.
struct AttachReply {
  std::string Error;      // "error": why the attach was refused; no frames follow then
  bool Complete = false;  // "complete"
  uint64_t Seq = 0;       // "seq": the last frame of the replay that follows

  bool operator==(const AttachReply&) const = default;
};

struct Request {
  uint64_t ID = 0;               // "id"
  std::string Verb;              // "verb"
  std::string Session;           // "session"
  std::string Command;           // "command"
  std::string WorkDir;           // "work_dir"
  std::vector<std::string> Env;  // "env": KEY=VALUE each
  uint16_t Cols = 0;             // "cols"
  uint16_t Rows = 0;             // "rows"
  std::string Data;              // "data": raw bytes, Base64 on the wire

  bool operator==(const Request&) const = default;
};

struct SessionInfo {
  std::string ID;         // "id"
  std::string Command;    // "command", written even when empty
  std::string WorkDir;    // "work_dir"
  uint16_t Cols = 0;      // "cols"
  uint16_t Rows = 0;      // "rows"
  int64_t PID = 0;        // "pid"
  bool Alive = false;     // "alive"
  uint64_t Seq = 0;       // "seq"
  uint64_t FirstSeq = 0;  // "first_seq"
  int64_t BytesRead = 0;  // "bytes_read"
  int64_t RingBytes = 0;  // "ring_bytes"
  int64_t RingCap = 0;    // "ring_cap"

  bool operator==(const SessionInfo&) const = default;
};

struct Response {
  uint64_t ID = 0;                    // "id"
  std::string Error;                  // "error": empty means success
  std::vector<SessionInfo> Sessions;  // "sessions": filled only by "list"

  bool operator==(const Response&) const = default;
};

// Request verbs.
inline constexpr std::string_view verbOpen = "open";
inline constexpr std::string_view verbList = "list";
inline constexpr std::string_view verbKill = "kill";
inline constexpr std::string_view verbWrite = "write";
inline constexpr std::string_view verbResize = "resize";
inline constexpr std::string_view verbInterrupt = "interrupt";
inline constexpr std::string_view verbPing = "ping";
inline constexpr std::string_view verbAttach = "attach";

enum class Verb { Open, List, Kill, Write, Resize, Interrupt, Ping };

// The operation a control request names (exact, case-sensitive). A request for an unknown verb
// still decodes: the host answers it with this error text and the connection stays usable.
// "attach" gets "attach belongs on a stream connection, not the control connection"; anything
// else "unknown verb %q".
base::Result<Verb> ParseVerb(std::string_view verb);

enum class ConnectionKind { Control, Stream };

// What the host makes of an opening line, in this order: a non-empty "attach" is a stream
// connection whatever "hello" says; "hello" 1 is a control connection; another non-zero "hello"
// is refused with "service speaks protocol %d, host speaks %d"; anything else with "opening line
// was neither a hello nor an attach".
base::Result<ConnectionKind> classifyOpeningLine(const openingLine& line);

// JSON objects, keys in field order.
boost::json::object toJSON(const Hello& m);
boost::json::object toJSON(const Attach& m);
boost::json::object toJSON(const AttachReply& m);
boost::json::object toJSON(const Request& m);
boost::json::object toJSON(const SessionInfo& m);
boost::json::object toJSON(const Response& m);

// One message as it goes on the wire: compact JSON and a newline. Text that is not valid UTF-8
// is written with U+FFFD in place of the invalid bytes, so that the line is JSON every reader
// accepts; terminal input travels as Base64 and is never altered.
std::string encodeLine(const Hello& m);
std::string encodeLine(const Attach& m);
std::string encodeLine(const AttachReply& m);
std::string encodeLine(const Request& m);
std::string encodeLine(const Response& m);

// Decoding a value already parsed.
base::Result<Hello> helloFromJSON(const boost::json::value& v);
base::Result<Attach> attachFromJSON(const boost::json::value& v);
base::Result<openingLine> openingLineFromJSON(const boost::json::value& v);
base::Result<AttachReply> attachReplyFromJSON(const boost::json::value& v);
base::Result<Request> requestFromJSON(const boost::json::value& v);
base::Result<SessionInfo> sessionInfoFromJSON(const boost::json::value& v);
base::Result<Response> responseFromJSON(const boost::json::value& v);

// Decoding one line (with or without its newline).
base::Result<Hello> parseHello(std::string_view line);
base::Result<Attach> parseAttach(std::string_view line);
base::Result<openingLine> parseOpeningLine(std::string_view line);
base::Result<AttachReply> parseAttachReply(std::string_view line);
base::Result<Request> parseRequest(std::string_view line);
base::Result<Response> parseResponse(std::string_view line);

}  // namespace tolvane::hostwire
