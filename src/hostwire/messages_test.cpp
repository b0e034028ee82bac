// The JSON messages: exact text on the wire, and strict decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "hostwire/messages.h"
#include "hostwire/wire.h"

using namespace tolvane;
using namespace tolvane::hostwire;

namespace {

// Sets only these three fields; the rest keep their defaults, so the encoder leaves their keys out
// and req(1, "ping") becomes just an id and a verb. A test that needs more sets the fields on the
// returned record.
Request req(uint64_t id, std::string verb, std::string session = "") {
  Request r;
  r.ID = id;
  r.Verb = std::move(verb);
  r.Session = std::move(session);
  return r;
}

// With the default arguments this is a plain success reply: an empty error and an empty session
// list are both left off the wire, so only the id remains.
Response resp(uint64_t id, std::string error = "", std::vector<SessionInfo> sessions = {}) {
  Response r;
  r.ID = id;
  r.Error = std::move(error);
  r.Sessions = std::move(sessions);
  return r;
}

// Each number differs from the others and none is 0, so an encoder that swapped two keys or
// dropped one would change the text. Any edit here must be matched in fullInfoJSON.
SessionInfo fullInfo() {
  SessionInfo s;
  s.ID = "2b9c6a52-0d4e-4f6a-9d1e-5d0b6f3e8a11";
  s.Command = "vim notes.md";
  s.WorkDir = "/home/u";
  s.Cols = 120;
  s.Rows = 40;
  s.PID = 4242;
  s.Alive = true;
  s.Seq = 17;
  s.FirstSeq = 3;
  s.BytesRead = 9000;
  s.RingBytes = 8000;
  s.RingCap = 1048576;
  return s;
}

// The encoding of fullInfo(), with keys in field order. It has no newline because it is used both
// as a whole object and as an element inside a "sessions" list.
const char* fullInfoJSON =
    "{\"id\":\"2b9c6a52-0d4e-4f6a-9d1e-5d0b6f3e8a11\",\"command\":\"vim notes.md\",\"work_dir\":\"/home/u\","
    "\"cols\":120,\"rows\":40,\"pid\":4242,\"alive\":true,\"seq\":17,\"first_seq\":3,\"bytes_read\":9000,"
    "\"ring_bytes\":8000,\"ring_cap\":1048576}";

// Encodes, compares with the golden line, and decodes it back to the same record.
template <class M, class Parse>
void checkGolden(const M& m, const std::string& json, Parse parse) {
  // The parser receives the line exactly as encoded, so each golden check also covers decoding
  // with the trailing newline still attached.
  const std::string line = encodeLine(m);
  EXPECT_EQ(line, json + "\n");
  auto back = parse(line);
  // A fatal assertion leaves only this helper, before the failed result is dereferenced; the
  // calling test goes on to its next golden line.
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Comparing whole records also covers the keys that were left out: they must come back as empty
  // or 0, as they were in m.
  EXPECT_TRUE(*back == m) << json;
}

}  // namespace

TEST(Messages, HelloGolden) {
  checkGolden(Hello{1, "0.9.1", "", {}}, "{\"hello\":1,\"host\":\"0.9.1\"}", parseHello);
  checkGolden(Hello{1, "", "2.0.0-dev", {}}, "{\"hello\":1,\"service\":\"2.0.0-dev\"}", parseHello);
  // "hello" is written even when it is 0, unlike the texts and the list around it. parseHello
  // treats a line without that key as an error, so omitting a zero would break the round trip.
  checkGolden(Hello{0, "", "", {}}, "{\"hello\":0}", parseHello);
  checkGolden(Hello{2, "h", "s", {"x", "y"}}, "{\"hello\":2,\"host\":\"h\",\"service\":\"s\",\"caps\":[\"x\",\"y\"]}",
              parseHello);
}

TEST(Messages, AttachAndReplyGolden) {
  // "from" is written at 0 too, since parseAttach insists on the key.
  checkGolden(Attach{"s1", 0}, "{\"attach\":\"s1\",\"from\":0}", parseAttach);
  // The largest unsigned 64-bit value, 2^64 - 1. A path through a signed integer or a double could
  // not carry it exactly.
  checkGolden(Attach{"s1", 18446744073709551615ull}, "{\"attach\":\"s1\",\"from\":18446744073709551615}", parseAttach);
  // "complete" and "seq" appear even when false or 0; only "error" depends on having content.
  checkGolden(AttachReply{"", true, 0}, "{\"complete\":true,\"seq\":0}", parseAttachReply);
  checkGolden(AttachReply{"", false, 12}, "{\"complete\":false,\"seq\":12}", parseAttachReply);
  checkGolden(AttachReply{"no such session: s9", false, 0},
              "{\"error\":\"no such session: s9\",\"complete\":false,\"seq\":0}", parseAttachReply);
}

TEST(Messages, RequestGolden) {
  checkGolden(req(1, "ping"), "{\"id\":1,\"verb\":\"ping\"}", parseRequest);
  checkGolden(req(7, "list"), "{\"id\":7,\"verb\":\"list\"}", parseRequest);

  Request open;
  open.ID = 3;
  open.Verb = "open";
  open.Session = "s1";
  open.Command = "bash -l";
  open.WorkDir = "/tmp/w";
  // The second entry has an equals sign inside its value. Entries travel as whole strings and are
  // not split, so it must return unchanged.
  open.Env = {"HOME=/home/u", "A=b=c"};
  open.Cols = 80;
  open.Rows = 24;
  checkGolden(open,
              "{\"id\":3,\"verb\":\"open\",\"session\":\"s1\",\"command\":\"bash -l\",\"work_dir\":\"/tmp/w\","
              "\"env\":[\"HOME=/home/u\",\"A=b=c\"],\"cols\":80,\"rows\":24}",
              parseRequest);

  Request write = req(4, "write", "s1");
  // The explicit length of 5 is needed because the data holds a NUL, where a plain C string would
  // end after three bytes. The bytes 6c 73 0d encode to bHMN, and 00 ff to AP8=. As ordinary JSON
  // text the ff byte would have been replaced; Base64 keeps it.
  write.Data = std::string("ls\r\0\xff", 5);
  checkGolden(write, "{\"id\":4,\"verb\":\"write\",\"session\":\"s1\",\"data\":\"bHMNAP8=\"}", parseRequest);

  Request resize = req(5, "resize", "s1");
  // The top of the 16-bit range; 65536 is refused in DecodingErrors. Rows stays 0, so its key is
  // missing from the line and decodes back to 0.
  resize.Cols = 65535;
  checkGolden(resize, "{\"id\":5,\"verb\":\"resize\",\"session\":\"s1\",\"cols\":65535}", parseRequest);
}

TEST(Messages, ResponseAndSessionInfoGolden) {
  checkGolden(resp(5), "{\"id\":5}", parseResponse);
  checkGolden(resp(6, "no such session: s2"), "{\"id\":6,\"error\":\"no such session: s2\"}", parseResponse);

  SessionInfo bare;  // a session opened without command or directory, before its process runs
  bare.ID = "s3";
  bare.Alive = true;
  // A session record writes its zeros and its empty command, unlike a request. Only the empty
  // work_dir is left out.
  const std::string bareJSON =
      "{\"id\":\"s3\",\"command\":\"\",\"cols\":0,\"rows\":0,\"pid\":0,\"alive\":true,\"seq\":0,\"first_seq\":0,"
      "\"bytes_read\":0,\"ring_bytes\":0,\"ring_cap\":0}";
  // The inner call builds the JSON object and the outer one turns it into text. SessionInfo has no
  // encodeLine of its own, so there is no newline to expect here.
  EXPECT_EQ(base::toJSON(toJSON(bare)), bareJSON);
  EXPECT_EQ(base::toJSON(toJSON(fullInfo())), fullInfoJSON);

  // The list keeps its order, and each element has the same text as the record encoded alone.
  checkGolden(resp(8, "", {fullInfo(), bare}),
              std::string("{\"id\":8,\"sessions\":[") + fullInfoJSON + "," + bareJSON + "]}", parseResponse);
}

TEST(Messages, TextIsEscapedAndAlwaysOneLine) {
  Request r = req(1, "open", "s");
  r.Command = "a<b>&c \"q\" \\ \n\t\x01 é";
  const std::string line = encodeLine(r);
  EXPECT_EQ(line, "{\"id\":1,\"verb\":\"open\",\"session\":\"s\",\"command\":\"a\\u003cb\\u003e\\u0026c \\\"q\\\" \\\\ "
                  "\\n\\t\\u0001 é\"}\n");
  // The first newline found must be the last character. The newline inside the command therefore
  // went out as an escape; a raw one would split the message in two for a reader that works by
  // lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(parseRequest(line)->Command, r.Command);

  // Invalid UTF-8 would make the whole line unreadable; each bad byte is written as U+FFFD.
  Request bad = req(2, "open", "s");
  // The first entry holds é as the single byte e9, which is not valid UTF-8 before a "t" or at the
  // end. The second holds the first three bytes of a four-byte emoji.
  bad.Env = {"LANG=\xe9t\xe9", "X=\xf0\x9f\x98"};
  bad.WorkDir = "/tmp/\xc0\xaf";  // an overlong "/"
  const std::string badLine = encodeLine(bad);
  auto back = parseRequest(badLine);
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Replacement is per byte, not per broken sequence: the cut emoji yields three U+FFFD. The
  // original bytes are lost, so this record cannot go through checkGolden, which demands an equal
  // one back.
  EXPECT_EQ(back->Env, (std::vector<std::string>{"LANG=\uFFFDt\uFFFD", "X=\uFFFD\uFFFD\uFFFD"}));
  EXPECT_EQ(back->WorkDir, "/tmp/\uFFFD\uFFFD");
  // Emoji and other multi-byte text pass untouched.
  Request ok = req(3, "open", "s");
  // The same three bytes as in the cut emoji above, now followed by the fourth, 80, which makes
  // the sequence valid.
  ok.Command = "echo \xf0\x9f\x98\x80 \xe2\x82\xac";
  EXPECT_EQ(parseRequest(encodeLine(ok))->Command, ok.Command);
}

TEST(Messages, DecodingIgnoresUnknownKeysAndReadsAbsentOptionalKeysAsEmpty) {
  // The keys are also out of field order here, which decoding accepts. The null "cols" reads as 0
  // because that key is optional; a null "verb" is an error, as DecodingErrors shows.
  auto r = parseRequest(R"({"verb":"resize","id":9,"session":"s","extra":{"deep":[1,2]},"cols":null})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (req(9, "resize", "s")));

  // An empty object decodes without error because every key of an opening line is optional.
  // Refusing it is left to classifyOpeningLine.
  auto o = parseOpeningLine("{}");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, openingLine{});
  o = parseOpeningLine(R"({"hello":1,"service":"1.4.0","future":true})");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, (openingLine{1, "1.4.0", "", 0}));
  // Lines made by the Attach and Hello encoders must both be readable as an openingLine, with the
  // other kind's fields left at 0 or empty.
  o = parseOpeningLine(encodeLine(Attach{"s7", 33}));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, (openingLine{0, "", "s7", 33}));
  o = parseOpeningLine(encodeLine(Hello{1, "", "svc", {}}));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(*o, (openingLine{1, "svc", "", 0}));
}

TEST(Messages, DecodingErrors) {
  struct Case {
    const char* name;
    // A plain function pointer lets one table hold decoders with different result types. The
    // lambdas below convert to it only as long as they capture nothing.
    base::Error (*decode)(std::string_view);
    std::string input;
    std::string want;  // the whole error text
  };
  // Hides the file's req() helper within this test. If decoding succeeds it returns an error
  // reading "ok", which matches no expected text, so wrongly accepted input shows up as a failure.
  auto req = [](std::string_view l) {
    auto r = parseRequest(l);
    return r.ok() ? base::Error("ok") : r.error();
  };
  auto rsp = [](std::string_view l) {
    auto r = parseResponse(l);
    return r.ok() ? base::Error("ok") : r.error();
  };
  auto hel = [](std::string_view l) {
    auto r = parseHello(l);
    return r.ok() ? base::Error("ok") : r.error();
  };
  auto att = [](std::string_view l) {
    auto r = parseAttach(l);
    return r.ok() ? base::Error("ok") : r.error();
  };
  auto rep = [](std::string_view l) {
    auto r = parseAttachReply(l);
    return r.ok() ? base::Error("ok") : r.error();
  };
  auto opn = [](std::string_view l) {
    auto r = parseOpeningLine(l);
    return r.ok() ? base::Error("ok") : r.error();
  };
  // Messages run from the outside in: record, key, zero-based list index, then the inner key.
  // Syntax is checked before shape, so 100 nested arrays give "too deep" rather than "want a JSON
  // object". Keys are checked in field order and the first failure is reported: the entry whose
  // "alive" is 1 also lacks "seq", yet only "alive" is named. 9223372036854775808 is 2^63, one
  // more than a signed 64-bit integer holds. Unpadded "aGk" fails at byte 0, the start of its
  // incomplete group of four.
  const Case cases[] = {
      {"not JSON", req, "{", "hostwire: request: invalid JSON: incomplete JSON"},
      {"empty line", req, "", "hostwire: request: invalid JSON: incomplete JSON"},
      {"two values", req, "{} {}", "hostwire: request: invalid JSON: extra data"},
      {"not an object", req, "[1]", "hostwire: request: want a JSON object, got array"},
      {"string id", req, R"({"id":"1","verb":"ping"})",
       "hostwire: request: \"id\": want an unsigned 64-bit integer, got string"},
      {"negative id", req, R"({"id":-1,"verb":"ping"})",
       "hostwire: request: \"id\": want an unsigned 64-bit integer, got the number -1"},
      {"fractional id", req, R"({"id":1.0,"verb":"ping"})",
       "hostwire: request: \"id\": want an unsigned 64-bit integer, got the number 1E0"},
      {"missing id", req, R"({"verb":"ping"})", "hostwire: request: missing key \"id\""},
      {"missing verb", req, R"({"id":1})", "hostwire: request: missing key \"verb\""},
      {"null verb", req, R"({"id":1,"verb":null})", "hostwire: request: \"verb\": want a value, got null"},
      {"verb a number", req, R"({"id":1,"verb":7})", "hostwire: request: \"verb\": want a string, got the number 7"},
      {"cols too wide", req, R"({"id":1,"verb":"resize","cols":65536})",
       "hostwire: request: \"cols\": want an unsigned 16-bit integer, got the number 65536"},
      {"rows negative", req, R"({"id":1,"verb":"resize","rows":-3})",
       "hostwire: request: \"rows\": want an unsigned 16-bit integer, got the number -3"},
      {"env not a list", req, R"({"id":1,"verb":"open","env":"A=1"})",
       "hostwire: request: \"env\": want a list of strings, got string"},
      {"env entry not text", req, R"({"id":1,"verb":"open","env":["A=1",2]})",
       "hostwire: request: \"env\"[1]: want a string, got number"},
      {"data not Base64", req, R"({"id":1,"verb":"write","data":"aGk"})",
       "hostwire: request: \"data\": illegal base64 data at input byte 0"},
      {"data URL alphabet", req, R"({"id":1,"verb":"write","data":"-_-_"})",
       "hostwire: request: \"data\": illegal base64 data at input byte 0"},
      {"invalid UTF-8", req, "{\"id\":1,\"verb\":\"\xff\"}", "hostwire: request: invalid JSON: syntax error"},
      {"comment", req, "{\"id\":1,\"verb\":\"ping\"} // hi", "hostwire: request: invalid JSON: extra data"},
      {"deep nesting", req, std::string(100, '[') + std::string(100, ']'), "hostwire: request: invalid JSON: too deep"},
      {"response without id", rsp, R"({"error":"x"})", "hostwire: response: missing key \"id\""},
      {"sessions not a list", rsp, R"({"id":1,"sessions":{}})", "hostwire: response: \"sessions\": want a list, got object"},
      {"session entry not an object", rsp, R"({"id":1,"sessions":[1]})",
       "hostwire: response: \"sessions\"[0]: want a JSON object, got number"},
      {"session entry missing pid", rsp,
       R"({"id":1,"sessions":[{"id":"s","command":"","cols":0,"rows":0,"alive":true,"seq":0,"first_seq":0,"bytes_read":0,"ring_bytes":0,"ring_cap":0}]})",
       "hostwire: response: \"sessions\"[0]: missing key \"pid\""},
      {"session alive as number", rsp,
       R"({"id":1,"sessions":[{"id":"s","command":"","cols":0,"rows":0,"pid":0,"alive":1}]})",
       "hostwire: response: \"sessions\"[0]: \"alive\": want a boolean, got the number 1"},
      {"pid beyond 64 bits signed", rsp,
       R"({"id":1,"sessions":[{"id":"s","command":"","cols":0,"rows":0,"pid":9223372036854775808}]})",
       "hostwire: response: \"sessions\"[0]: \"pid\": want a signed 64-bit integer, got the number 9223372036854775808"},
      {"hello missing", hel, R"({"host":"v"})", "hostwire: hello: missing key \"hello\""},
      {"hello as text", hel, R"({"hello":"1"})", "hostwire: hello: \"hello\": want a signed 64-bit integer, got string"},
      {"caps not text", hel, R"({"hello":1,"caps":[true]})", "hostwire: hello: \"caps\"[0]: want a string, got boolean"},
      {"attach empty", att, R"({"attach":"","from":0})", "hostwire: attach: \"attach\": empty session id"},
      {"attach without from", att, R"({"attach":"s"})", "hostwire: attach: missing key \"from\""},
      {"reply without complete", rep, R"({"seq":1})", "hostwire: attach reply: missing key \"complete\""},
      {"reply complete as text", rep, R"({"complete":"true","seq":1})",
       "hostwire: attach reply: \"complete\": want a boolean, got string"},
      {"opening line hello as text", opn, R"({"hello":"1"})",
       "hostwire: opening line: \"hello\": want a signed 64-bit integer, got string"},
      {"opening line from negative", opn, R"({"attach":"s","from":-5})",
       "hostwire: opening line: \"from\": want an unsigned 64-bit integer, got the number -5"},
      {"opening line not an object", opn, "null", "hostwire: opening line: want a JSON object, got null"},
  };
  for (const auto& c : cases) {
    base::Error err = c.decode(c.input);
    EXPECT_EQ(err.text(), c.want) << c.name;
    // The text alone would not show this: the added context must keep ErrBadMessage in the chain,
    // so that callers can test for the kind of error without reading the message.
    EXPECT_TRUE(err.is(ErrBadMessage)) << c.name;
  }
}

// The rows with both keys fix the precedence: a non-empty attach wins even beside "hello" 2, so
// the protocol number matters only for control connections. A zero hello and an empty attach count
// the same as absent keys. In refused rows the kind is a filler that is not compared.
TEST(Messages, OpeningLineDecidesTheConnectionKind) {
  struct Case {
    const char* line;
    bool ok;
    ConnectionKind kind;
    const char* err;
  } cases[] = {
      {R"({"hello":1,"service":"v"})", true, ConnectionKind::Control, ""},
      {R"({"attach":"s","from":0})", true, ConnectionKind::Stream, ""},
      {R"({"hello":1,"attach":"s"})", true, ConnectionKind::Stream, ""},
      {R"({"hello":2,"attach":"s"})", true, ConnectionKind::Stream, ""},
      {R"({"hello":2})", false, {}, "service speaks protocol 2, host speaks 1"},
      {R"({"hello":-7})", false, {}, "service speaks protocol -7, host speaks 1"},
      {R"({})", false, {}, "opening line was neither a hello nor an attach"},
      {R"({"hello":0,"attach":""})", false, {}, "opening line was neither a hello nor an attach"},
  };
  for (const auto& c : cases) {
    auto line = parseOpeningLine(c.line);
    // Every row must parse, including the refused ones, so the refusals tested here come from
    // classifyOpeningLine and not from decoding.
    ASSERT_TRUE(line.ok()) << c.line;
    auto kind = classifyOpeningLine(*line);
    // Must come before the branch: it establishes whether the result holds a value or an error,
    // and so which of the two may be read.
    ASSERT_EQ(kind.ok(), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(*kind, c.kind) << c.line;
    } else {
      EXPECT_EQ(kind.error().text(), c.err) << c.line;
    }
  }
}

TEST(Messages, Verbs) {
  // One row for each enumerator of Verb; a new verb needs a row here as well.
  const std::pair<std::string_view, Verb> known[] = {
      {"open", Verb::Open},     {"list", Verb::List},           {"kill", Verb::Kill}, {"write", Verb::Write},
      {"resize", Verb::Resize}, {"interrupt", Verb::Interrupt}, {"ping", Verb::Ping},
  };
  for (const auto& [text, verb] : known) {
    auto v = ParseVerb(text);
    ASSERT_TRUE(v.ok()) << text;
    EXPECT_EQ(*v, verb);
  }
  // "attach" has a verb constant but no enumerator, and gets its own message. "Open" shows that
  // case matters. In the last row the quote and the newline are escaped inside the message, which
  // keeps it on one line.
  const std::pair<std::string, std::string> refused[] = {
      {"attach", "attach belongs on a stream connection, not the control connection"},
      {"stop", "unknown verb \"stop\""},
      {"Open", "unknown verb \"Open\""},
      {"", "unknown verb \"\""},
      {"a\"b\n", "unknown verb \"a\\\"b\\n\""},
  };
  for (const auto& [text, want] : refused) {
    auto v = ParseVerb(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().text(), want);
  }
}
