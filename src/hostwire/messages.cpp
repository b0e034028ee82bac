/*
 * Converts the link's records to JSON lines and back. To encode, toJSON builds an object and
 * encodeLine turns it into text. To decode, parseLine produces a JSON value, objectOf checks that
 * it is an object, and Fields copies the members into a record, holding the first failure until
 * result() returns it as an ErrBadMessage. ParseVerb and classifyOpeningLine interpret values that
 * are already decoded, and their errors do not wrap that sentinel.
 */
#include "hostwire/messages.h"

#include <limits>

#include "base/base64.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "hostwire/wire.h"

namespace tolvane::hostwire {
namespace json = boost::json;

namespace {

// ---- encoding ----

// JSON text must be UTF-8, and a reader that meets anything else drops the whole connection; so
// each invalid byte becomes U+FFFD, as other JSON encoders do.
json::string text(std::string_view s) {
  // The first pass only looks for an invalid byte, where utf8Len gives 0, so valid text is copied
  // once, straight into the result.
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = base::utf8Len(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return json::string(s);
  // Keeps the valid start and repairs the rest: the three bytes 'a', 0xFF, 'b' become five,
  // because U+FFFD takes three.
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t n = base::utf8Len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so a valid character right after a bad byte is kept.
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return json::string(std::string_view(out));
}

json::array texts(const std::vector<std::string>& list) {
  json::array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(text(s));
  return a;
}

// Leaves out empty text. Fields::text() leaves a field empty when its key is absent, so both ends
// agree. Keys the reader requires must be added with emplace() instead.
void putText(json::object& o, std::string_view key, const std::string& v) {
  if (!v.empty()) o.emplace(key, text(v));
}

void putTexts(json::object& o, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) o.emplace(key, texts(v));
}

template <class N>
void putNumber(json::object& o, std::string_view key, N v) {
  // A missing number reads back as zero, so nothing is lost.
  if (v != 0) o.emplace(key, v);
}

// ---- decoding ----

base::Error badMessage(std::string text) { return base::Error::wrapping(std::move(text), base::Error::of(ErrBadMessage)); }

// Reads a record's fields from one object, keeping the first failure. Optional keys that are
// absent or null leave the field at its zero value; required ones must be there.
class Fields {
 public:
  // Keeps a reference and a pointer, not copies, so the JSON object and the record name must
  // outlive this reader.
  Fields(const json::object& o, const char* record) : o_(o), record_(record) {}

  // Writes to out only when the value has the right type; otherwise the field keeps what it had.
  // The other single-value readers follow the same rule.
  void text(const char* key, std::string& out, bool required = false) {
    const json::value* v = find(key, required);
    if (!v) return;
    if (!v->is_string()) return wrongType(key, "a string", *v);
    // Copied by length, so a zero character inside the JSON string does not cut it short.
    out.assign(v->get_string().data(), v->get_string().size());
  }

  void texts(const char* key, std::vector<std::string>& out) {
    const json::value* v = find(key, false);
    if (!v) return;
    if (!v->is_array()) return wrongType(key, "a list of strings", *v);
    const json::array& a = v->get_array();
    out.clear();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); i++) {
      // A null element is refused here, unlike a null list, which counts as absent. Elements
      // already copied stay in out, but result() discards the record after a failure.
      if (!a[i].is_string()) {
        return fail(base::sprintf("\"%s\"[%zu]: want a string, got %s", key, i, base::jsonKindName(a[i].kind())));
      }
      out.emplace_back(a[i].get_string().data(), a[i].get_string().size());
    }
  }

  // Reads raw bytes carried as Base64, since JSON text could not hold them unchanged; a decoding
  // error is reported behind the key's name.
  void bytes(const char* key, std::string& out) {
    const json::value* v = find(key, false);
    if (!v) return;
    if (!v->is_string()) return wrongType(key, "Base64 text", *v);
    auto decoded = base::decodeBase64(v->get_string());
    if (!decoded.ok()) return fail(base::sprintf("\"%s\": ", key) + decoded.error().text());
    out = std::move(decoded.value());
  }

  void boolean(const char* key, bool& out, bool required = false) {
    const json::value* v = find(key, required);
    if (!v) return;
    if (!v->is_bool()) return wrongType(key, "a boolean", *v);
    out = v->get_bool();
  }

  // Only integer literals are integers: 1.0 and 1e2 are refused like any fraction.
  void int64(const char* key, int64_t& out, bool required = false) {
    const json::value* v = find(key, required);
    if (!v) return;
    if (auto i = base::jsonInt64(*v)) {
      out = *i;
    } else {
      wrongType(key, "a signed 64-bit integer", *v);
    }
  }

  void uint64(const char* key, uint64_t& out, bool required = false) {
    const json::value* v = find(key, required);
    if (!v) return;
    if (auto u = base::jsonUint64(*v)) {
      out = *u;
    } else {
      wrongType(key, "an unsigned 64-bit integer", *v);
    }
  }

  void uint16(const char* key, uint16_t& out, bool required = false) {
    const json::value* v = find(key, required);
    if (!v) return;
    auto wide = base::jsonUint64(*v);
    // The range is tested on the wide value, before the cast: 65535 passes, while 65536 would
    // otherwise turn into 0.
    if (!wide || *wide > std::numeric_limits<uint16_t>::max()) return wrongType(key, "an unsigned 16-bit integer", *v);
    out = static_cast<uint16_t>(*wide);
  }

  // Reads an array by calling decodeOne(value, element), which returns what was wrong or an empty
  // string. The first bad element ends the loop, with its index put in front of the detail, as in
  // "sessions"[2]: missing key "id".
  template <class T, class F>
  void list(const char* key, std::vector<T>& out, F&& decodeOne) {
    const json::value* v = find(key, false);
    if (!v) return;
    if (!v->is_array()) return wrongType(key, "a list", *v);
    const json::array& a = v->get_array();
    out.clear();
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); i++) {
      // A new element each time, so optional keys missing from one entry do not inherit the
      // previous entry's values.
      T one;
      std::string detail = decodeOne(a[i], one);
      if (!detail.empty()) return fail(base::sprintf("\"%s\"[%zu]: ", key, i) + detail);
      out.push_back(std::move(one));
    }
  }

  // The record, or the first failure as "hostwire: <record>: <what>".
  template <class T>
  base::Result<T> result(T record) {
    // After a failure the record may be half filled, so it is dropped and only the error is
    // returned.
    if (!err_.empty()) return badMessage(base::sprintf("hostwire: %s: ", record_) + err_);
    return record;
  }

  // Lets a caller add its own check after the field reads without hiding an earlier failure.
  bool failed() const { return !err_.empty(); }
  // The first failure without the record's name, for records nested in another.
  const std::string& detail() const { return err_; }

 private:
  // Gives null when the key is absent, when its value is null and when an earlier field has
  // failed. In all three cases the calling reader returns without touching its field, so a
  // sequence of reads needs no checks in between.
  const json::value* find(const char* key, bool required) {
    if (failed()) return nullptr;
    const json::value* v = base::givenMember(o_, key);
    if (!v && required) {
      // givenMember() treats null like an absent key; contains() tells the two apart for the
      // message.
      fail(o_.contains(key) ? base::sprintf("\"%s\": want a value, got null", key)
                            : base::sprintf("missing key \"%s\"", key));
    }
    return v;
  }

  void wrongType(const char* key, const char* want, const json::value& got) {
    std::string what = base::jsonKindName(got.kind());
    // The kind alone would not explain why a number was refused, so its value is shown: cols of
    // 70000 reads "cols": want an unsigned 16-bit integer, got the number 70000.
    if (got.is_number()) what = "the number " + json::serialize(got);
    fail(base::sprintf("\"%s\": want %s, got %s", key, want, what.c_str()));
  }

  void fail(std::string text) {
    // Keeps the first failure, so the message names the earliest problem in reading order.
    if (err_.empty()) err_ = std::move(text);
  }

  const json::object& o_;
  const char* record_;
  // Empty means that no read has failed, so a failure text must not be empty.
  std::string err_;
};

// Checks that the value is an object, naming the record in the error.
base::Result<const json::object*> objectOf(const json::value& v, const char* record) {
  if (!v.is_object()) {
    return badMessage(base::sprintf("hostwire: %s: want a JSON object, got %s", record, base::jsonKindName(v.kind())));
  }
  // Points into v, so it is usable only while the caller keeps that value alive.
  return &v.get_object();
}

// Parses one line as strict JSON (no comments, no trailing commas, valid UTF-8 only).
base::Result<json::value> parseLine(std::string_view line, const char* record) {
  // With an error code passed in, a syntax error is reported through it and not thrown, so it must
  // be checked before v is used.
  boost::system::error_code ec;
  json::parse_options opts;  // the defaults are strict; nesting is capped, so no input runs deep
  json::value v = json::parse(line, ec, {}, opts);
  if (ec) return badMessage(base::sprintf("hostwire: %s: invalid JSON: %s", record, ec.message().c_str()));
  return v;
}

// Runs fromJSON only on text that parsed. The JSON value is local and gone on return, so fromJSON
// must copy what it keeps, as the Fields readers do.
template <class T, class F>
base::Result<T> parseWith(std::string_view line, const char* record, F&& fromJSON) {
  auto v = parseLine(line, record);
  if (!v.ok()) return v.error();
  return fromJSON(*v);
}

}  // namespace

// ---- verbs and opening lines ----

base::Result<Verb> ParseVerb(std::string_view verb) {
  if (verb == verbOpen) return Verb::Open;
  if (verb == verbList) return Verb::List;
  if (verb == verbKill) return Verb::Kill;
  if (verb == verbWrite) return Verb::Write;
  if (verb == verbResize) return Verb::Resize;
  if (verb == verbInterrupt) return Verb::Interrupt;
  if (verb == verbPing) return Verb::Ping;
  // A known verb in the wrong place gets its own message, so it is not reported as unknown.
  if (verb == verbAttach) return base::Error("attach belongs on a stream connection, not the control connection");
  return base::Error("unknown verb " + base::quote(verb));
}

base::Result<ConnectionKind> classifyOpeningLine(const openingLine& line) {
  // Tested first, so a line that carries both keys opens a stream whatever its hello number is.
  if (!line.Attach.empty()) return ConnectionKind::Stream;
  if (line.Hello == protocolMajor) return ConnectionKind::Control;
  // Zero is what an absent hello leaves behind, so only another number counts as a version
  // mismatch; zero falls through to the last error.
  if (line.Hello != 0) {
    return base::Error(base::sprintf("service speaks protocol %lld, host speaks %lld", static_cast<long long>(line.Hello),
                                     static_cast<long long>(protocolMajor)));
  }
  return base::Error("opening line was neither a hello nor an attach");
}

// ---- encoding ----

json::object toJSON(const Hello& m) {
  json::object o;
  // Written even when zero, because helloFromJSON requires the key.
  o.emplace("hello", m.Major);
  putText(o, "host", m.Host);
  putText(o, "service", m.Service);
  putTexts(o, "caps", m.Caps);
  return o;
}

json::object toJSON(const Attach& m) {
  json::object o;
  o.emplace("attach", text(m.Session));
  // A starting point of 0 is still sent, since attachFromJSON refuses a line without "from".
  o.emplace("from", m.From);
  return o;
}

json::object toJSON(const AttachReply& m) {
  json::object o;
  putText(o, "error", m.Error);
  // This and seq go out even next to an error, because the reader requires both.
  o.emplace("complete", m.Complete);
  o.emplace("seq", m.Seq);
  return o;
}

json::object toJSON(const Request& m) {
  json::object o;
  o.emplace("id", m.ID);
  o.emplace("verb", text(m.Verb));
  putText(o, "session", m.Session);
  putText(o, "command", m.Command);
  putText(o, "work_dir", m.WorkDir);
  putTexts(o, "env", m.Env);
  putNumber(o, "cols", m.Cols);
  putNumber(o, "rows", m.Rows);
  // These bytes need not be valid UTF-8, and text() would replace the invalid ones; Base64 keeps
  // them exact.
  if (!m.Data.empty()) o.emplace("data", base::encodeBase64(m.Data));
  return o;
}

json::object toJSON(const SessionInfo& m) {
  json::object o;
  // work_dir is the only key here that can be left out. fillSessionInfo requires the others, so
  // zeros and false are written too.
  o.emplace("id", text(m.ID));
  o.emplace("command", text(m.Command));
  putText(o, "work_dir", m.WorkDir);
  o.emplace("cols", m.Cols);
  o.emplace("rows", m.Rows);
  o.emplace("pid", m.PID);
  o.emplace("alive", m.Alive);
  o.emplace("seq", m.Seq);
  o.emplace("first_seq", m.FirstSeq);
  o.emplace("bytes_read", m.BytesRead);
  o.emplace("ring_bytes", m.RingBytes);
  o.emplace("ring_cap", m.RingCap);
  return o;
}

json::object toJSON(const Response& m) {
  json::object o;
  o.emplace("id", m.ID);
  putText(o, "error", m.Error);
  // An empty list is left out and reads back as an empty list.
  if (!m.Sessions.empty()) {
    json::array a;
    a.reserve(m.Sessions.size());
    for (const auto& s : m.Sessions) a.emplace_back(toJSON(s));
    o.emplace("sessions", std::move(a));
  }
  return o;
}

std::string encodeLine(const Hello& m) { return base::toJSONLine(toJSON(m)); }
std::string encodeLine(const Attach& m) { return base::toJSONLine(toJSON(m)); }
std::string encodeLine(const AttachReply& m) { return base::toJSONLine(toJSON(m)); }
std::string encodeLine(const Request& m) { return base::toJSONLine(toJSON(m)); }
std::string encodeLine(const Response& m) { return base::toJSONLine(toJSON(m)); }

// ---- decoding ----

base::Result<Hello> helloFromJSON(const json::value& v) {
  auto o = objectOf(v, "hello");
  if (!o.ok()) return o.error();
  Hello m;
  // Fields looks up only the keys it is asked for, so unknown keys in the object are ignored.
  Fields f(**o, "hello");
  // Any integer is accepted here; the comparison with protocolMajor belongs to
  // classifyOpeningLine.
  f.int64("hello", m.Major, true);
  f.text("host", m.Host);
  f.text("service", m.Service);
  f.texts("caps", m.Caps);
  return f.result(std::move(m));
}

base::Result<Attach> attachFromJSON(const json::value& v) {
  auto o = objectOf(v, "attach");
  if (!o.ok()) return o.error();
  Attach m;
  Fields f(**o, "attach");
  f.text("attach", m.Session, true);
  f.uint64("from", m.From, true);
  // An empty string satisfies the required check, so it is refused separately. failed() comes
  // first so that a missing or mistyped key is reported as such.
  if (!f.failed() && m.Session.empty()) return badMessage("hostwire: attach: \"attach\": empty session id");
  return f.result(std::move(m));
}

base::Result<openingLine> openingLineFromJSON(const json::value& v) {
  auto o = objectOf(v, "opening line");
  if (!o.ok()) return o.error();
  openingLine m;
  Fields f(**o, "opening line");
  // No key is required, because the line may be either a hello or an attach; absent ones stay zero
  // or empty, and classifyOpeningLine decides from that.
  f.int64("hello", m.Hello);
  f.text("service", m.Service);
  f.text("attach", m.Attach);
  f.uint64("from", m.From);
  return f.result(std::move(m));
}

base::Result<AttachReply> attachReplyFromJSON(const json::value& v) {
  auto o = objectOf(v, "attach reply");
  if (!o.ok()) return o.error();
  AttachReply m;
  Fields f(**o, "attach reply");
  f.text("error", m.Error);
  f.boolean("complete", m.Complete, true);
  f.uint64("seq", m.Seq, true);
  return f.result(std::move(m));
}

base::Result<Request> requestFromJSON(const json::value& v) {
  auto o = objectOf(v, "request");
  if (!o.ok()) return o.error();
  Request m;
  Fields f(**o, "request");
  f.uint64("id", m.ID, true);
  // Only its type is checked; whether the verb is known is for ParseVerb to say.
  f.text("verb", m.Verb, true);
  f.text("session", m.Session);
  f.text("command", m.Command);
  f.text("work_dir", m.WorkDir);
  f.texts("env", m.Env);
  f.uint16("cols", m.Cols);
  f.uint16("rows", m.Rows);
  f.bytes("data", m.Data);
  return f.result(std::move(m));
}

namespace {

// Fills `m` and returns what was wrong, or nothing; shared by the record alone and in a list.
std::string fillSessionInfo(const json::value& v, SessionInfo& m) {
  // Without the record's name, because each caller adds its own prefix: sessionInfoFromJSON the
  // name, list() the key and index.
  if (!v.is_object()) return std::string("want a JSON object, got ") + base::jsonKindName(v.kind());
  Fields f(v.get_object(), "session info");
  f.text("id", m.ID, true);
  f.text("command", m.Command, true);
  f.text("work_dir", m.WorkDir);
  f.uint16("cols", m.Cols, true);
  f.uint16("rows", m.Rows, true);
  f.int64("pid", m.PID, true);
  f.boolean("alive", m.Alive, true);
  f.uint64("seq", m.Seq, true);
  f.uint64("first_seq", m.FirstSeq, true);
  f.int64("bytes_read", m.BytesRead, true);
  f.int64("ring_bytes", m.RingBytes, true);
  f.int64("ring_cap", m.RingCap, true);
  // Returned as a copy, since the reader f ends here; empty when every field was accepted.
  return f.detail();
}

}  // namespace

base::Result<SessionInfo> sessionInfoFromJSON(const json::value& v) {
  SessionInfo m;
  std::string detail = fillSessionInfo(v, m);
  if (!detail.empty()) return badMessage("hostwire: session info: " + detail);
  return m;
}

base::Result<Response> responseFromJSON(const json::value& v) {
  auto o = objectOf(v, "response");
  if (!o.ok()) return o.error();
  Response m;
  Fields f(**o, "response");
  f.uint64("id", m.ID, true);
  f.text("error", m.Error);
  // One bad session fails the whole response, so the caller never gets a partial list.
  f.list<SessionInfo>("sessions", m.Sessions, fillSessionInfo);
  return f.result(std::move(m));
}

// The name given here appears in syntax errors; helloFromJSON passes the same one for errors in
// the fields, so both read alike.
base::Result<Hello> parseHello(std::string_view line) { return parseWith<Hello>(line, "hello", helloFromJSON); }
base::Result<Attach> parseAttach(std::string_view line) { return parseWith<Attach>(line, "attach", attachFromJSON); }
base::Result<openingLine> parseOpeningLine(std::string_view line) {
  return parseWith<openingLine>(line, "opening line", openingLineFromJSON);
}
base::Result<AttachReply> parseAttachReply(std::string_view line) {
  return parseWith<AttachReply>(line, "attach reply", attachReplyFromJSON);
}
base::Result<Request> parseRequest(std::string_view line) { return parseWith<Request>(line, "request", requestFromJSON); }
// Broken text gives "hostwire: response: invalid JSON: ...", while a bad entry gives "hostwire:
// response: "sessions"[0]: ...".
base::Result<Response> parseResponse(std::string_view line) {
  return parseWith<Response>(line, "response", responseFromJSON);
}

}  // namespace tolvane::hostwire
