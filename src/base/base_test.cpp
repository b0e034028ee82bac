/*
 * Unit tests for the base library: text forms of durations, times, JSON, UUIDs and Base64,
 * command-line flags, errors, and non-blocking descriptor I/O. Many are tables of input and
 * expected text, often followed by a list of inputs that must be refused. Where a format has both
 * a writer and a reader, the tests send a value through both and compare. ASSERT guards a result
 * before it is dereferenced, while EXPECT lets the remaining cases run. The descriptor tests
 * depend on their order, since each step leaves the pipe or socket in the state the next one
 * needs.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "base/base64.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/fdio.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"

using namespace tolvane::base;
using namespace std::chrono_literals;

// Formatting normalizes rather than echoing the input: "90s" comes back as "1m30s", and smaller
// units stay once a larger one is present, as in "5m0s".
TEST(Duration, ParseAndFormat) {
  struct Case {
    const char* text;
    Duration want;
    const char* formatted;
  } cases[] = {
      {"90s", 90s, "1m30s"},     {"1m30s", 90s, "1m30s"},  {"5m", 5min, "5m0s"},
      {"300ms", 300ms, "300ms"}, {"2s", 2s, "2s"},         {"24h", 24h, "24h0m0s"},
      {"0", 0s, "0s"},           {"1.5s", 1500ms, "1.5s"}, {"1h2m3s", 1h + 2min + 3s, "1h2m3s"},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(*d, c.want) << c.text;
    EXPECT_EQ(formatDuration(*d), c.formatted) << c.text;
  }
  // A number needs a unit, so "5" and the tail of "1m30" are refused; a bare "0" is the exception
  // in the table above.
  for (const char* bad : {"", "abc", "5", "5x", "s", "1m30"}) {
    EXPECT_FALSE(parseDuration(bad).ok()) << bad;
  }
}

TEST(Time, RFC3339RoundTripsAndZero) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.rfc3339(), "0001-01-01T00:00:00Z");
  // The text must come back unchanged, so the parsed value has to keep its own offset and fraction
  // digits instead of converting to UTC.
  for (const char* s : {"2024-03-01T12:34:56Z", "2024-03-01T12:34:56.5+02:00", "1999-12-31T23:59:59.123456789-05:30",
                        "0001-01-01T00:00:00Z"}) {
    auto t = Time::parseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s;
    EXPECT_EQ(t->rfc3339(), s);
  }
  EXPECT_FALSE(Time::parseRFC3339("2024-03-01 12:34:56Z").ok());
  EXPECT_FALSE(Time::parseRFC3339("2024-13-01T12:34:56Z").ok());
  // Every instant it accepts has a database text that reads back; the ends of the year range
  // with an offset that moves them past it do not.
  for (const char* s :
       {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "0000-01-01T12:00:01-22:00", "9999-12-31T10:00:00+09:00"}) {
    // "0000-01-01T12:00:01-22:00" is 10:00:01 on January 2 in UTC, still inside the year range.
    auto t = Time::parseRFC3339(s);
    ASSERT_TRUE(t.ok()) << s;
    Time utc = *t;
    // Rewrites the same instant in UTC. The comparison below therefore expects equality to go by
    // the instant, even where the offsets differ.
    utc.offset = 0;
    utc.zone = "UTC";
    auto back = Time::parseDB(utc.dbText());
    ASSERT_TRUE(back.ok()) << s;
    EXPECT_EQ(*back, *t) << s;
  }
  // Moved to UTC, the first falls on the last day of the year before 0000 and the second at 04:00
  // on the first day of year 10000.
  for (const char* s : {"0000-01-01T12:00:01+22:00", "9999-12-31T23:00:00-05:00"})
    EXPECT_FALSE(Time::parseRFC3339(s).ok()) << s;
}

TEST(Time, DatabaseText) {
  // The trailing m=+0.000123 is accepted on reading but appears in neither output, while the zone
  // name survives in the database form only.
  auto t = Time::parseDB("2024-03-01 12:34:56.25 +0100 CET m=+0.000123");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->rfc3339(), "2024-03-01T12:34:56.25+01:00");
  EXPECT_EQ(t->dbText(), "2024-03-01 12:34:56.25 +0100 CET");
  Time now = Time::now();
  auto back = Time::parseDB(now.dbText());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, now);
  EXPECT_FALSE(Time::parseDB("yesterday").ok());
}

TEST(Text, QuoteLikePercentQ) {
  EXPECT_EQ(quote("db/x.db"), "\"db/x.db\"");
  // Control characters with a short escape use it and others become \x and two hex digits. Valid
  // UTF-8 passes through, but a stray byte such as 0xff is escaped.
  EXPECT_EQ(quote("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  EXPECT_EQ(quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(quote("\xff"), "\"\\xff\"");
}

TEST(Text, UTF8SequenceLength) {
  unsigned rune = 0;
  EXPECT_EQ(utf8Len("a", 0, &rune), 1u);
  EXPECT_EQ(rune, unsigned('a'));
  // The offset selects the sequence inside the string. C3 A9 decodes as 3 * 64 + 0x29 = 0xE9.
  EXPECT_EQ(utf8Len("x\xC3\xA9", 1, &rune), 2u);
  EXPECT_EQ(rune, 0xE9u);
  EXPECT_EQ(utf8Len("\xE2\x82\xAC", 0), 3u);
  EXPECT_EQ(utf8Len("\xF0\x9F\x98\x80", 0, &rune), 4u);
  EXPECT_EQ(rune, 0x1F600u);
  EXPECT_EQ(utf8Len("\xff", 0), 0u);              // never a lead byte
  EXPECT_EQ(utf8Len("\x80", 0), 0u);              // a continuation byte alone
  EXPECT_EQ(utf8Len("\xC3", 0), 0u);              // cut short
  EXPECT_EQ(utf8Len("\xC3(", 0), 0u);             // not followed by a continuation byte
  EXPECT_EQ(utf8Len("\xC0\xAF", 0), 0u);          // overlong
  EXPECT_EQ(utf8Len("\xED\xA0\x80", 0), 0u);      // a surrogate
  EXPECT_EQ(utf8Len("\xF4\x90\x80\x80", 0), 0u);  // past U+10FFFF
}

TEST(Json, EscapesHtmlCharacters) {
  boost::json::object o;
  o["a"] = "<b>&";
  EXPECT_EQ(toJSONLine(o), "{\"a\":\"\\u003cb\\u003e\\u0026\"}\n");
  // Boost objects keep insertion order, so "z" would come first without the sorting step.
  boost::json::object unsorted;
  unsorted["z"] = 1;
  unsorted["a"] = 2;
  EXPECT_EQ(toJSON(sortedObject(unsorted)), "{\"a\":2,\"z\":1}");
}

TEST(Json, NumbersInTheShortestFormThatReadsBack) {
  struct Case {
    boost::json::value v;
    const char* want;
  } cases[] = {
      {0.247819329, "0.247819329"},
      {2.5, "2.5"},
      {3.0, "3"},
      {-0.5, "-0.5"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {0.1 + 0.2, "0.30000000000000004"},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string text = toJSON(c.v);
    EXPECT_EQ(text, c.want);
    // Infinity is written as null and cannot be read back as a number. A whole double such as 3.0
    // is written "3" and parses as an integer, hence the conversion through to_number.
    if (c.v.is_double() && std::isfinite(c.v.get_double())) {
      EXPECT_EQ(boost::json::parse(text).to_number<double>(), c.v.get_double()) << text;
    }
  }
}

TEST(Json, StringsAndNestingMatchTheParser) {
  // The input is already in the form the writer produces: no spaces, short escapes where they
  // exist, é left as it is. Equal text thus shows that member order and escapes are both kept.
  boost::json::value v =
      boost::json::parse(R"({"s":"q\" b\\ \n\t\r\b\f \u0001 é","a":[1,true,null,{"x":[]},{}],"n":-1.25})");
  EXPECT_EQ(toJSON(v), R"({"s":"q\" b\\ \n\t\r\b\f \u0001 é","a":[1,true,null,{"x":[]},{}],"n":-1.25})");
  EXPECT_EQ(boost::json::parse(toJSON(v)), v);
}

TEST(JsonFields, KindNamesAndGivenMembers) {
  auto o = boost::json::parse(R"({"n":null,"s":"x","a":[],"o":{},"b":true,"i":1,"d":1.5})").as_object();
  EXPECT_STREQ(jsonKindName(o["n"].kind()), "null");
  EXPECT_STREQ(jsonKindName(o["s"].kind()), "string");
  EXPECT_STREQ(jsonKindName(o["a"].kind()), "array");
  EXPECT_STREQ(jsonKindName(o["o"].kind()), "object");
  EXPECT_STREQ(jsonKindName(o["b"].kind()), "boolean");
  EXPECT_STREQ(jsonKindName(o["i"].kind()), "number");
  EXPECT_STREQ(jsonKindName(o["d"].kind()), "number");
  // An explicit null and a missing member look the same to the caller: both give a null pointer.
  EXPECT_EQ(givenMember(o, "n"), nullptr);
  EXPECT_EQ(givenMember(o, "absent"), nullptr);
  ASSERT_NE(givenMember(o, "s"), nullptr);
  EXPECT_EQ(givenMember(o, "s")->as_string(), "x");
}

TEST(JsonFields, IntegersAreIntegerLiteralsThatFit) {
  auto parse = [](const char* text) { return boost::json::parse(text); };
  EXPECT_EQ(jsonInt64(parse("-5")), -5);
  EXPECT_EQ(jsonInt64(parse("9223372036854775807")), INT64_MAX);
  // The parser stores a small number such as 7 as signed, so the unsigned kind is built by hand to
  // check that it is accepted when it fits.
  EXPECT_EQ(jsonInt64(boost::json::value(uint64_t{7})), 7);
  EXPECT_EQ(jsonInt64(parse("9223372036854775808")), std::nullopt);
  // The spelling decides, not the value: "1.0" and "1e2" are whole numbers but parse as doubles,
  // so they are refused.
  EXPECT_EQ(jsonInt64(parse("1.0")), std::nullopt);
  EXPECT_EQ(jsonInt64(parse("\"1\"")), std::nullopt);
  EXPECT_EQ(jsonUint64(parse("18446744073709551615")), UINT64_MAX);
  EXPECT_EQ(jsonUint64(parse("0")), 0u);
  EXPECT_EQ(jsonUint64(parse("-1")), std::nullopt);
  EXPECT_EQ(jsonUint64(parse("1e2")), std::nullopt);
  EXPECT_EQ(jsonUint64(parse("true")), std::nullopt);
}

TEST(Error, WrapKeepsSentinel) {
  static const Sentinel notFound{"not found"};
  // Wrapping puts the context before the inner text, yet the sentinel underneath must still be
  // found.
  Error e = Error::wrap("get session", Error::of(notFound));
  EXPECT_EQ(e.text(), "get session: not found");
  EXPECT_TRUE(e.is(notFound));
  EXPECT_FALSE(Error("x").is(notFound));
  EXPECT_EQ(Error::fromErrno("open", ENOENT).errnoValue(), ENOENT);
}

TEST(Uuid, VersionFourLowerCase) {
  std::string a = newUUID(), b = newUUID();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // Index 14 follows two groups of 8 and 4 digits and their hyphens, which is where a UUID carries
  // its version.
  EXPECT_EQ(a[14], '4');
  for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
}

TEST(Flags, Forms) {
  std::string addr, db;
  bool dev = false;
  Duration idle{};
  FlagSet fs("tolvane");
  fs.addString("addr", &addr, "127.0.0.1:0", "listen address");
  fs.addString("db", &db, "", "database");
  fs.addBool("dev", &dev, false, "development mode");
  fs.addDuration("idle", &idle, 5min, "idle");
  // One and two dashes both work, and a value may follow "=" or be the next argument. A bare -dev
  // must not consume -idle as its value.
  const char* argv[] = {"tolvane", "--addr=127.0.0.1:9", "-db", "/x.db", "-dev", "-idle", "1m30s"};
  std::string out;
  ASSERT_EQ(fs.parse(7, argv, &out), FlagSet::Outcome::Ok) << out;
  EXPECT_EQ(addr, "127.0.0.1:9");
  EXPECT_EQ(db, "/x.db");
  EXPECT_TRUE(dev);
  EXPECT_EQ(idle, 90s);

  // Because a boolean flag takes no separate argument, "=" is the way to turn it off.
  const char* off[] = {"tolvane", "-dev=false"};
  ASSERT_EQ(fs.parse(2, off, &out), FlagSet::Outcome::Ok);
  EXPECT_FALSE(dev);

  struct Bad {
    std::vector<const char*> argv;
    FlagSet::Outcome want;
    const char* says;
  } bad[] = {
      {{"tolvane", "-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"tolvane", "-idle", "soon"}, FlagSet::Outcome::Error, "invalid value \"soon\" for flag -idle"},
      {{"tolvane", "-dev=maybe"}, FlagSet::Outcome::Error, "invalid boolean value"},
      {{"tolvane", "-db"}, FlagSet::Outcome::Error, "flag needs an argument: -db"},
      {{"tolvane", "-h"}, FlagSet::Outcome::Help, "Usage of tolvane:"},
      {{"tolvane", "--help"}, FlagSet::Outcome::Help, "Usage of tolvane:"},
  };
  for (auto& c : bad) {
    // Cleared so that text left by one case cannot satisfy the searches of the next.
    out.clear();
    EXPECT_EQ(fs.parse(static_cast<int>(c.argv.size()), c.argv.data(), &out), c.want) << c.argv[1];
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    EXPECT_NE(out.find("-idle duration"), std::string::npos) << out;
    // The usage text shows the default given at registration, although idle itself holds 90s from
    // the first parse.
    EXPECT_NE(out.find("(default 5m0s)"), std::string::npos) << out;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},
  };
  for (const auto& [raw, text] : vectors) {
    EXPECT_EQ(encodeBase64(raw), text);
    auto back = decodeBase64(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, raw);
  }
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74 and onward cycle through the
  // three possible group endings.
  for (size_t n = 0; n <= all.size(); n += 37) EXPECT_EQ(*decodeBase64(encodeBase64(all.substr(0, n))), all.substr(0, n));

  // "Zg", "Zg=" and "Zm9v\n" fail on length; the others have a multiple of four characters and
  // fail on one that is not a digit where a digit is due.
  for (const char* bad : {"Zg", "Zg=", "Zm9v!A==", "Z===", "Zg==Zg==", "Zm9v\n", "=Zg=", "Zm-_", "Z g="}) {
    EXPECT_FALSE(decodeBase64(bad).ok()) << bad;
  }
}

TEST(Base64, URLAlphabetWithoutPadding) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"foob", "Zm9vYg"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [raw, text] : vectors) EXPECT_EQ(encodeBase64URL(raw), text);
  // Ten full groups give 40 digits and the two bytes left over give 3 more, with no padding.
  EXPECT_EQ(encodeBase64URL(std::string(32, '\xff')).size(), 43u);
}

// What a reader of a pipe learns: more than one buffer's worth in one call, then "nothing for now"
// from a non-blocking pipe, the end once the writer closed, and an error from a closed descriptor.
TEST(FdIO, ReadAvailableTellsHowItStopped) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  std::string sent(40000, 'x');
  // Nobody is reading yet, so the text has to fit in the pipe's buffer, which by default holds 64
  // KiB on Linux.
  writeAll(p[1], sent);
  std::string got;
  EXPECT_EQ(readAvailable(p[0], got), ReadEnd::wouldBlock);
  EXPECT_EQ(got, sent);

  writeAll(p[1], "tail");
  ::close(p[1]);
  // The write end must be closed first, or an empty pipe would report wouldBlock. Bytes read
  // before the end are appended to what got already holds.
  EXPECT_EQ(readAvailable(p[0], got), ReadEnd::eof);
  EXPECT_EQ(got, sent + "tail");
  ::close(p[0]);

  EXPECT_EQ(readAvailable(p[0], got), ReadEnd::error);
}

// A gathered send arrives joined; a full socket takes nothing and says so without blocking; a
// peer that has gone is an error, not a signal.
TEST(FdIO, SendNowGathersAndNeverWaits) {
  int sv[2];
  // The sockets are left in blocking mode, so not waiting has to come from sendNow itself.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const std::string_view parts[] = {"head:", "", "body"};
  auto sent = sendNow(sv[0], parts);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(*sent, 9u);
  std::string got(9, '\0');
  ASSERT_EQ(::read(sv[1], got.data(), got.size()), 9);
  EXPECT_EQ(got, "head:body");

  const std::string block(65536, 'x');
  const std::string_view one[] = {block};
  std::size_t total = 0;
  // Nothing reads the other end, so its buffer fills up. Partial sends count toward total, and the
  // limit of 1000 blocks keeps the loop finite should zero never be returned.
  for (int i = 0; i < 1000; i++) {
    sent = sendNow(sv[0], one);
    ASSERT_TRUE(sent.ok());
    if (*sent == 0) break;
    total += *sent;
  }
  EXPECT_EQ(*sent, 0u);  // full: nothing taken, and the call came back
  EXPECT_GT(total, 0u);

  ::close(sv[1]);
  // A vanished peer must be distinguishable from a full socket, which is a success with count 0. A
  // SIGPIPE here would by default end the whole test program.
  EXPECT_FALSE(sendNow(sv[0], one).ok());
  ::close(sv[0]);
}
