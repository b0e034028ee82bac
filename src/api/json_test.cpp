/*
 * Checks how request bodies are decoded, how replies are written, and how the health route answers
 * through the whole handler. The decoding tests go through the decode helper, which puts a body
 * into an Exchange and runs decodeJSON on the local Body record, so parsing, field reading and the
 * 400 reply are exercised together. The health tests build a Handler with no store or terminal
 * manager and send requests to the handler it returns.
 */
#include "api/json.h"

#include <gtest/gtest.h>

#include "api/handler.h"
#include "api/testing.h"

namespace tolvane::api {
namespace {

using namespace testing;
using http::status;
using http::verb;

struct Body {
  std::string name;
  int64_t count = 0;
  uint16_t cols = 0;
  bool on = false;
  std::vector<std::string> tags;
  std::optional<std::string> group;
};

// decodeJSON is a template and finds this overload through the namespace of Body, so the two must
// stay in the same namespace.
bool readJSON(const json::value& v, Body& b) {
  return readFields(v, field("name", b.name), field("count", b.count), field("cols", b.cols), field("on", b.on),
                    field("tags", b.tags), field("group", b.group));
}

// Runs decodeJSON on `body`; returns the reply when it failed.
std::optional<server::Response> decode(std::string body, Body& out, bool tooLarge = false) {
  server::Exchange ex;
  ex.request = makeRequest(verb::post, "/api/v1/groups", {}, std::move(body));
  ex.bodyTooLarge = tooLarge;
  server::Response reply;
  // The result is inverted: nullopt means the body decoded, which is why the tests below use
  // ASSERT_FALSE for success.
  if (decodeJSON(reply, ex, out)) return std::nullopt;
  return reply;
}

TEST(DecodeJSON, Refusals) {
  struct Case {
    std::string name;
    std::string body;
    bool tooLarge = false;
  } cases[] = {
      {"number for a text key", R"({"name": 5})"},
      {"text for a number key", R"({"count": "5"})"},
      {"fraction for an integer key", R"({"count": 1.5})"},
      {"out of range for the key", R"({"cols": 70000})"},
      {"negative for an unsigned key", R"({"cols": -1})"},
      {"number in a text list", R"({"tags": ["a", 1]})"},
      {"not an object", R"(["name"])"},
      {"empty body", ""},
      {"only white space", " \n\t"},
      {"malformed", R"({"name": )"},
      {"not JSON", "name=x"},
      {"flagged too large", R"({"name": "x"})", true},
  };
  for (const auto& c : cases) {
    // Each case gets a new Body because readFields fills fields one at a time, so a refused body
    // can leave earlier ones set.
    Body b;
    auto reply = decode(c.body, b, c.tooLarge);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->result(), status::bad_request) << c.name;
    EXPECT_EQ(header(*reply, "Content-Type"), "application/json") << c.name;
    EXPECT_EQ(reply->body(), "{\"error\":\"invalid body\"}\n") << c.name;
  }
}

TEST(DecodeJSON, TwoMebibyteBodyIsRefused) {
  // The server keeps only the first 1 MiB of a longer body and flags it.
  std::string big = R"({"name": ")" + std::string(2 << 20, 'x') + R"("})";
  Body b;
  // Cut to exactly the cap, the body passes the size test, which refuses only longer ones, and
  // relies on the flag. The uncut body further down is well-formed JSON, so there only the size
  // test can refuse it.
  auto reply = decode(big.substr(0, server::maxBodyBytes), b, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body(), "{\"error\":\"invalid body\"}\n");
  // Even unflagged, a body over the cap is not read.
  EXPECT_TRUE(decode(big, b));
}

TEST(DecodeJSON, ReadsKnownKeysAndIgnoresTheRest) {
  Body b;
  ASSERT_FALSE(
      decode(R"({"name":"a<b","extra":{"deep":[1,2]},"count":-3,"cols":80,"on":true,"tags":["x","y"],"group":"g"})", b));
  EXPECT_EQ(b.name, "a<b");
  EXPECT_EQ(b.count, -3);
  EXPECT_EQ(b.cols, 80);
  EXPECT_TRUE(b.on);
  EXPECT_EQ(b.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(b.group, "g");
}

TEST(DecodeJSON, AbsentAndNullKeysStayZero) {
  // The last body is a bare null, which readFields treats like an object with no keys.
  for (std::string body : {"{}", R"({"name":null,"count":null,"tags":null,"group":null})", "null"}) {
    Body b;
    ASSERT_FALSE(decode(body, b)) << body;
    EXPECT_EQ(b.name, "") << body;
    EXPECT_EQ(b.count, 0) << body;
    EXPECT_TRUE(b.tags.empty()) << body;
    EXPECT_FALSE(b.group.has_value()) << body;
  }
  Body b;
  // 3.0 parses as a double, but it has no fraction and is in range, so the integer field accepts
  // it; 1.5 is among the refusals above.
  ASSERT_FALSE(decode(R"({"count": 3.0})", b));
  EXPECT_EQ(b.count, 3);
}

TEST(DecodeJSON, AnythingAfterTheFirstValueIsNotRead) {
  for (std::string body : {R"({"name":"a"} trailing garbage)", R"({"name":"a"}{"name":"b"})", "{\"name\":\"a\"}\n{"}) {
    Body b;
    ASSERT_FALSE(decode(body, b)) << body;
    EXPECT_EQ(b.name, "a") << body;
  }
}

TEST(JSONReplies, OneValueAndANewlineWithHTMLCharactersEscaped) {
  auto req = makeRequest(verb::get, "/");
  auto ok = jsonOK(req, json::object{{"text", "<script>&</script>"}});
  EXPECT_EQ(ok.result(), status::ok);
  EXPECT_EQ(header(ok, "Content-Type"), "application/json");
  EXPECT_EQ(ok.body(), "{\"text\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\"}\n");
  // Parsing the reply gives the original text back, so the escaping changes only how it is
  // written.
  EXPECT_EQ(json::parse(ok.body()).at("text").as_string(), "<script>&</script>");

  EXPECT_EQ(jsonOK(req, json::array{}).body(), "[]\n");

  auto err = jsonError(req, "no such <session>", status::not_found);
  EXPECT_EQ(err.result(), status::not_found);
  EXPECT_EQ(header(err, "Content-Type"), "application/json");
  EXPECT_EQ(err.body(), "{\"error\":\"no such \\u003csession\\u003e\"}\n");

  auto none = noContent(req);
  EXPECT_EQ(none.result(), status::no_content);
  EXPECT_EQ(none.body(), "");
}

TEST(Health, AnswersStatusOK) {
  // Null store and manager are enough, since health sends a constant body and uses neither.
  auto api = New(nullptr, nullptr, NewGuard("t", "127.0.0.1:1"));
  auto h = api->handler();
  auto res = serve(h, makeRequest(verb::get, "/api/v1/health"));
  EXPECT_EQ(res.result(), status::ok);
  EXPECT_EQ(header(res, "Content-Type"), "application/json");
  EXPECT_EQ(res.body(), "{\"status\":\"ok\"}\n");

  // Only GET is registered for this path; HEAD is answered from the same route without its body,
  // and Allow names both.
  res = serve(h, makeRequest(verb::head, "/api/v1/health"));
  EXPECT_EQ(res.result(), status::ok);
  EXPECT_EQ(res.body(), "");

  res = serve(h, makeRequest(verb::delete_, "/api/v1/health"));
  EXPECT_EQ(res.result(), status::method_not_allowed);
  EXPECT_EQ(header(res, "Allow"), "GET, HEAD");

  res = serve(h, makeRequest(verb::get, "/api/v1/nothing"));
  EXPECT_EQ(res.result(), status::not_found);
  EXPECT_EQ(res.body(), "404 page not found\n");
}

TEST(Health, HandlerKeepsTheAPIAlive) {
  // The pointer returned by New is a temporary that is gone after this statement, so only the copy
  // captured inside h keeps the Handler alive for the request below.
  server::Handler h = New(nullptr, nullptr, nullptr)->handler();
  EXPECT_EQ(serve(h, makeRequest(verb::get, "/api/v1/health")).body(), "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace tolvane::api
