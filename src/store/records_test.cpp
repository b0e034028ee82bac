// JSON forms of the records.
#include <gtest/gtest.h>

#include "base/json.h"
#include "store/records.h"

using namespace tolvane;
using namespace tolvane::store;

namespace {

// Failure is recorded with EXPECT_TRUE because gtest's ASSERT macros only work in functions
// returning void. The caller then goes on with a zero time, so one bad literal marks the test
// failed without dereferencing an empty result.
base::Time at(const char* rfc3339) {
  auto t = base::Time::parseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time{};
}

// Malformed text makes Boost.JSON throw here, before a decoder is reached, so each literal passed
// in must be valid JSON even when its content is meant to be refused.
boost::json::value parse(const char* text) { return boost::json::parse(text); }

}  // namespace

// Whole texts are compared rather than parsed values, so key order, escaping, number form and
// omitted keys are all fixed by the expectations. Reordering keys in an encoder fails here even
// though the JSON would mean the same.
TEST(RecordJSON, EncodesKeysInOrder) {
  Session s;
  s.ID = "id1";
  s.Title = "a<b>&c";
  s.Command = "bash";
  s.Kind = "terminal";
  s.Status = "idle";
  s.PID = 12;
  // Nonzero on purpose: the expected text has no key for it, so an encoder that started writing it
  // would be caught.
  s.PIDStart = 99;
  s.SortOrder = -3;
  // The offset and fraction must survive as given: the text stays 12:34:56.5+01:00 and is not
  // converted to 11:34:56.5Z.
  s.CreatedAt = at("2024-03-01T12:34:56.5+01:00");
  s.UpdatedAt = at("2024-03-01T12:34:56Z");
  s.LastActive = at("2024-03-01T12:34:56.000000001Z");
  // Empty strings are still written as "", and the unset LastOutput as the year 1 zero time, while
  // the unset Notify leaves no key at all.
  EXPECT_EQ(base::toJSON(toJSON(s)),
            R"({"id":"id1","title":"a\u003cb\u003e\u0026c","description":"","command":"bash","work_dir":"",)"
            R"("env_vars":"","group_id":"","kind":"terminal","url":"","status":"idle","notes":"","pid":12,)"
            R"("sort_order":-3,"created_at":"2024-03-01T12:34:56.5+01:00","updated_at":"2024-03-01T12:34:56Z",)"
            R"("last_active":"2024-03-01T12:34:56.000000001Z","last_output":"0001-01-01T00:00:00Z"})");

  // The sequence number is 2^64-1, which a signed 64-bit integer or a double could not hold
  // exactly. The empty fifth value is Sound, whose key is left out when empty.
  s.Notify = Notification{18446744073709551615ull, "osc777", "Done", "build ok", "", at("2024-03-01T12:00:00Z")};
  boost::json::object o = toJSON(s);
  EXPECT_EQ(base::toJSON(o.at("notify")),
            R"({"seq":18446744073709551615,"format":"osc777","title":"Done","body":"build ok",)"
            R"("at":"2024-03-01T12:00:00Z"})");
  // Once set, the sound appears between body and at, not at the end.
  s.Notify->Sound = "Glass";
  EXPECT_EQ(base::toJSON(toJSON(s).at("notify")),
            R"({"seq":18446744073709551615,"format":"osc777","title":"Done","body":"build ok","sound":"Glass",)"
            R"("at":"2024-03-01T12:00:00Z"})");

  // These records are filled by position, so reordering the fields of a struct shifts values to
  // other keys and shows up in the expected text.
  EXPECT_EQ(base::toJSON(toJSON(Group{"g", "General", "d", "#7ada8c", "/w", "A=1", 2, at("2024-03-01T00:00:00Z")})),
            R"({"id":"g","name":"General","description":"d","color":"#7ada8c","work_dir":"/w","env_vars":"A=1",)"
            R"("sort_order":2,"created_at":"2024-03-01T00:00:00Z"})");
  // Slots holds JSON as text, so it is encoded as the string "{}" and not as a nested object.
  EXPECT_EQ(base::toJSON(toJSON(Layout{"l", "Two", 2, 1, "{}", "t", 0, at("2024-03-01T00:00:00Z")})),
            R"({"id":"l","name":"Two","cols":2,"rows":1,"slots":"{}","template":"t","sort_order":0,)"
            R"("created_at":"2024-03-01T00:00:00Z"})");
  // A zero UpdatedAt is written out as the year 1 time, not dropped.
  EXPECT_EQ(base::toJSON(toJSON(Snippet{"n", "T", "D", "I", 1, at("2024-03-01T00:00:00Z"), base::Time{}})),
            R"({"id":"n","title":"T","description":"D","instructions":"I","sort_order":1,)"
            R"("created_at":"2024-03-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(base::toJSON(toJSON(SessionStats{"s", 1, 2, 3})),
            R"({"session_id":"s","bytes_written":1,"bytes_read":2,"uptime_seconds":3})");
  EXPECT_EQ(base::toJSON(toJSONArray(std::vector<SessionStats>{{"a", 0, 0, 0}, {"b", 0, 0, 0}})),
            R"([{"session_id":"a","bytes_written":0,"bytes_read":0,"uptime_seconds":0},)"
            R"({"session_id":"b","bytes_written":0,"bytes_read":0,"uptime_seconds":0}])");
}

// Nearly every field gets its own value, so a decoder that reads a key into the wrong field
// changes the re-encoded text.
TEST(RecordJSON, SessionRoundTripsExceptProcessStart) {
  Session s;
  s.ID = "x";
  s.Title = "t";
  s.Description = "d";
  s.Command = "c";
  s.WorkDir = "/w";
  s.EnvVars = "A=1";
  s.GroupID = "g";
  s.Kind = "browser";
  s.URL = "http://x/";
  s.Status = "running";
  s.Notes = "n";
  s.PID = 7;
  s.PIDStart = 8;
  s.SortOrder = 9;
  s.CreatedAt = at("2024-03-01T00:00:00Z");
  s.UpdatedAt = at("2024-03-02T00:00:00.25-07:00");
  s.LastActive = at("2024-03-03T00:00:00Z");
  s.LastOutput = at("2024-03-04T00:00:00Z");
  s.Notify = Notification{3, "osc9", "T", "B", "S", at("2024-03-05T00:00:00Z")};
  auto back = sessionFromJSON(toJSON(s));
  ASSERT_TRUE(back.ok()) << back.error().text();
  // Checked on its own because the encoder omits this field, so the text comparison below cannot
  // notice it.
  EXPECT_EQ(back->PIDStart, 0) << "never read from JSON";
  back->PIDStart = s.PIDStart;
  EXPECT_EQ(base::toJSON(toJSON(*back)), base::toJSON(toJSON(s)));
  // Offsets are in seconds: -07:00 is -25200.
  EXPECT_EQ(back->UpdatedAt.offset, -7 * 3600);
  ASSERT_TRUE(back->Notify.has_value());
  EXPECT_EQ(back->Notify->Sound, "S");
}

TEST(RecordJSON, DecodingIgnoresUnknownKeysAndDefaultsAbsentOnes) {
  // Here pid_start counts as an unknown key and is ignored like "extra", so the 5 never arrives.
  // "Title" differs from "title" in case alone and is ignored too.
  auto s = sessionFromJSON(parse(R"({"command":"vim","pid_start":5,"extra":{"deep":[1,2]},"Title":"case"})"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->Command, "vim");
  EXPECT_EQ(s->PIDStart, 0);
  EXPECT_EQ(s->Title, "") << "keys match exactly";
  EXPECT_TRUE(s->CreatedAt.isZero());
  EXPECT_FALSE(s->Notify.has_value());

  // null leaves a field at its zero value, whatever its type.
  auto n = sessionFromJSON(
      parse(R"({"title":null,"pid":null,"created_at":null,"notify":null,"sort_order":null,"last_output":null})"));
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(n->Title, "");
  EXPECT_FALSE(n->Notify.has_value());

  // No key is required: an empty object decodes to a record of zero values.
  auto g = groupFromJSON(parse("{}"));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->Name, "");
  EXPECT_EQ(g->SortOrder, 0);

  // The largest signed 64-bit value must arrive exactly; passing through a double would round it
  // to 2^63.
  auto st = sessionStatsFromJSON(parse(R"({"session_id":"s","bytes_read":9223372036854775807})"));
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->BytesRead, INT64_MAX);
  auto big = notificationFromJSON(parse(R"({"seq":18446744073709551615})"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->Seq, UINT64_MAX);
}

// Integers are judged by how they are written as well as by value: 1.0 and 1e2 are refused because
// they parse as doubles. 9223372036854775808 is one past the signed limit, and
// 18446744073709551616 one past the unsigned one.
TEST(RecordJSON, DecodingRejectsWrongTypes) {
  struct Case {
    const char* record;
    const char* json;
    const char* error;  // a part of the error text
  } cases[] = {
      {"session", R"([])", "want an object, got array"},
      {"session", R"(null)", "want an object, got null"},
      {"session", R"("x")", "want an object, got string"},
      {"session", R"({"title":5})", R"(key "title": want a string, got number)"},
      {"session", R"({"command":true})", R"(key "command": want a string, got boolean)"},
      {"session", R"({"notes":["a"]})", R"(key "notes": want a string, got array)"},
      {"session", R"({"pid":"12"})", R"(key "pid": want an integer, got string)"},
      {"session", R"({"pid":1.5})", R"(key "pid": number 1.5E0 is not a 64-bit integer)"},
      {"session", R"({"pid":1.0})", R"(key "pid")"},
      {"session", R"({"sort_order":1e2})", R"(key "sort_order")"},
      {"session", R"({"sort_order":9223372036854775808})", R"(key "sort_order")"},
      {"session", R"({"created_at":"2024-03-01 12:00:00"})", R"(key "created_at": parsing time)"},
      {"session", R"({"updated_at":1709294400})", R"(key "updated_at": want a time as RFC 3339 text)"},
      {"session", R"({"last_output":"yesterday"})", R"(key "last_output")"},
      {"session", R"({"notify":"hi"})", R"(key "notify": decoding Notification: want an object)"},
      {"session", R"({"notify":{"seq":-1}})", R"(key "seq": number -1 is not an unsigned 64-bit integer)"},
      {"session", R"({"notify":{"at":"now"}})", R"(key "at")"},
      {"group", R"({"color":0})", R"(key "color")"},
      {"group", R"({"sort_order":false})", R"(key "sort_order")"},
      {"layout", R"({"cols":"2"})", R"(key "cols")"},
      {"layout", R"({"rows":2.5})", R"(key "rows")"},
      {"layout", R"({"slots":{}})", R"(key "slots": want a string, got object)"},
      {"snippet", R"({"instructions":1})", R"(key "instructions")"},
      {"snippet", R"({"updated_at":{}})", R"(key "updated_at")"},
      {"stats", R"({"bytes_written":-1.5})", R"(key "bytes_written")"},
      {"stats", R"({"session_id":7})", R"(key "session_id")"},
      {"notification", R"({"seq":18446744073709551616})", R"(key "seq")"},
      {"notification", R"({"format":1})", R"(key "format")"},
  };
  for (const auto& c : cases) {
    boost::json::value v = parse(c.json);
    // Held as a std::string so that == below compares characters, not pointers.
    std::string record = c.record;
    // A default Status is ok, so a row whose record name matches none of the branches fails the
    // assertion below instead of passing unnoticed.
    base::Status st;
    // Generic because each decoder returns a Result of a different record type; only success or
    // the error is kept.
    auto keep = [&](const auto& r) { st = r.ok() ? base::Status::Ok() : base::Status(r.error()); };
    if (record == "session") keep(sessionFromJSON(v));
    if (record == "group") keep(groupFromJSON(v));
    if (record == "layout") keep(layoutFromJSON(v));
    if (record == "snippet") keep(snippetFromJSON(v));
    if (record == "stats") keep(sessionStatsFromJSON(v));
    if (record == "notification") keep(notificationFromJSON(v));
    // Must be an ASSERT: the next line reads the error, which exists only after a refusal. An
    // accepted row therefore ends the test and leaves later rows untried.
    ASSERT_FALSE(st.ok()) << c.record << " " << c.json;
    EXPECT_NE(st.error().text().find(c.error), std::string::npos) << c.record << " " << c.json << ": " << st.error().text();
  }
}
