/*
 * Drives the service client and the HTTP exchange beneath it against throwaway local servers that
 * record what they receive. A test points a Service at such a server, through its URL or an
 * endpoint file, makes a request, then checks both the result and the recorded request. Refusals,
 * bad JSON and transport failures are told apart by their text and by apiStatus, which is 0 for
 * anything the service did not refuse itself. The last tests cover the pure helpers that build
 * session paths and find a session's parent.
 */
#include "agentmcp/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "agentmcp/fake_testing.h"
#include "base/text.h"
#include "endpoint/endpoint.h"
#include "server/rawclient_testing.h"

using namespace tolvane;
using namespace tolvane::agentmcp;
using namespace tolvane::agentmcp::testing;

namespace {

FakeReply okJSON(std::string body) { return {200, std::move(body)}; }

TEST(ServiceClient, SendsTokenAndSessionAndReadsTheEndpointFileBeforeEveryRequest) {
  FakeHTTP first([](const Seen&) { return okJSON(R"({"from":"first"})"); });
  FakeHTTP second([](const Seen&) { return okJSON(R"({"from":"second"})"); });
  TempDir dir;
  ASSERT_TRUE(endpoint::Write(dir.file("endpoint.json"), {first.url(), "tok-1"}).ok());
  // The URL and token here are decoys. If they won over the file, the request would go to port 1
  // or carry "env-token" instead of "tok-1".
  Service svc{"http://127.0.0.1:1", "env-token", "sess-a", dir.file("endpoint.json")};
  Context ctx;

  auto v = svc.request(ctx, "POST", "/api/v1/sessions", boost::json::value(boost::json::object{{"a", 1}}));
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->at("from"), "first");
  auto seen = first.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/sessions");
  EXPECT_EQ(seen[0].token, "tok-1");
  EXPECT_EQ(seen[0].session, "sess-a");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].body, R"({"a":1})");

  // The service restarted elsewhere with a new token: the very next request follows it.
  ASSERT_TRUE(endpoint::Write(dir.file("endpoint.json"), {second.url(), "tok-2"}).ok());
  // The same Service object is used again, so an address remembered from the first request would
  // show up here as an answer from "first".
  v = svc.request(ctx, "GET", "/api/v1/agent-control");
  ASSERT_TRUE(v.ok()) << v.error().text();
  EXPECT_EQ(v->at("from"), "second");
  seen = second.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].token, "tok-2");
  EXPECT_EQ(seen[0].contentType, "") << "no body, no content type";
}

TEST(ServiceClient, FallsBackToTheEnvironmentWhenTheEndpointFileIsUnusable) {
  FakeHTTP fake([](const Seen&) { return okJSON("{}"); });
  TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
  } cases[] = {
      {"missing", nullptr},
      {"not JSON", "{nope"},
      {"incomplete", R"({"url":"http://127.0.0.1:1"})"},
      {"empty token", R"({"url":"http://127.0.0.1:1","token":""})"},
  };
  for (const auto& c : cases) {
    // The name comes from the content's length, which gives each case its own file: "{nope"
    // becomes ep-5. The case without content gets ep-none, which is not written.
    std::string file = dir.file(std::string("ep-") + (c.content ? std::to_string(std::string(c.content).size()) : "none"));
    if (c.content) dir.write(file.substr(file.rfind('/') + 1), c.content);
    Service svc{fake.url(), "env-token", "s", file};
    Context ctx;
    // One server serves the whole loop, so earlier records must go before the count of one below
    // can speak for this case.
    fake.clear();
    auto v = svc.request(ctx, "GET", "/api/v1/sessions");
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().text();
    auto seen = fake.seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].token, "env-token") << c.name;
  }
}

// The body's "error" is used when it is a non-empty string. An empty body, broken JSON, an empty
// "error" and a JSON array each fall back to the reason phrase. 300 is the lowest status that
// counts as a refusal.
TEST(ServiceClient, RefusalsBecomeAPIErrors) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, R"({"error":"not found"})", "not found (404)"},
      {502, "", "Bad Gateway (502)"},
      {403, R"({"error":"the calling session is not running"})", "the calling session is not running (403)"},
      {500, "not json at all", "Internal Server Error (500)"},
      {409, R"({"error":""})", "Conflict (409)"},
      {300, R"([1,2])", "Multiple Choices (300)"},
  };
  for (const auto& c : cases) {
    FakeHTTP fake([&](const Seen&) { return FakeReply{c.status, c.body}; });
    // With no endpoint file named, the URL and token given here are the ones used.
    Service svc{fake.url(), "t", "s", ""};
    Context ctx;
    auto v = svc.request(ctx, "GET", "/api/v1/sessions/x");
    ASSERT_FALSE(v.ok()) << c.status;
    EXPECT_EQ(v.error().text(), c.want);
    EXPECT_EQ(apiStatus(v.error()), c.status);
  }
}

TEST(ServiceClient, SuccessBodiesAreDecodedOrReportedAsBadJSON) {
  FakeHTTP fake([](const Seen& s) {
    if (s.target == "/api/v1/empty") return FakeReply{204, ""};
    if (s.target == "/api/v1/bad") return FakeReply{200, "{\"a\":"};
    return FakeReply{201, R"({"id":"x"})"};
  });
  Service svc{fake.url(), "t", "s", ""};
  Context ctx;
  auto empty = svc.request(ctx, "DELETE", "/api/v1/empty");
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->is_null());
  auto bad = svc.request(ctx, "GET", "/api/v1/bad");
  ASSERT_FALSE(bad.ok());
  // The service answered 200, so the truncated JSON is a decoding error and carries no API status.
  EXPECT_EQ(apiStatus(bad.error()), 0);
  auto created = svc.request(ctx, "POST", "/api/v1/made");
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->at("id"), "x");
}

TEST(ServiceClient, UnreachableServiceIsReportedWithTheTransportError) {
  TempDir dir;
  // Only the endpoint file was named, and it is gone: the request goes to an empty base URL.
  Service noFile{"", "", "s", dir.file("endpoint.json")};
  Context ctx;
  auto v = noFile.request(ctx, "GET", "/api/v1/agent-control");
  ASSERT_FALSE(v.ok());
  // The base URL is empty, so the URL is the bare path and has no scheme. The exact text is
  // checked because this is what the caller gets to read.
  EXPECT_EQ(v.error().text(), "could not reach Tolvane: Get \"/api/v1/agent-control\": unsupported protocol scheme \"\"");

  // A port nobody listens on.
  server::testing::ClosedPort gone;
  ASSERT_GT(gone.port(), 0);
  const std::string url = gone.url();
  Service refused{url, "t", "s", ""};
  v = refused.request(ctx, "GET", "/api/v1/sessions");
  ASSERT_FALSE(v.ok());
  // What follows this prefix is the transport's own wording, so it is left open.
  EXPECT_TRUE(base::startsWith(v.error().text(), "could not reach Tolvane: Get \"" + url + "/api/v1/sessions\": "))
      << v.error().text();
  EXPECT_EQ(apiStatus(v.error()), 0);
}

TEST(HTTPClient, DeadlineAndCancellationEndTheExchangePromptly) {
  FakeHTTP slow([](const Seen&) { return FakeReply{200, "{}", 3000ms}; });
  Context ctx;
  // The server holds its answer for 3000ms and the request allows 200ms. Returning within 2000ms
  // shows that the fetch did not wait for the answer.
  HTTPRequest req{"GET", slow.url() + "/slow", {}, std::nullopt, 200ms, 1 << 20};
  auto start = Clock::now();
  auto r = fetch(ctx, req);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrDeadline)) << r.error().text();
  EXPECT_LT(Clock::now() - start, 2000ms);

  Context cancelled;
  // A 10s timeout rules out the deadline as the cause, so the cancel after 150ms has to be what
  // ends this fetch.
  req.timeout = 10s;
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    cancelled.cancel();
  });
  start = Clock::now();
  r = fetch(cancelled, req);
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();
  EXPECT_LT(Clock::now() - start, 2000ms);
  EXPECT_EQ(r.error().text(), "Get \"" + req.url + "\": context canceled");
}

TEST(HTTPClient, AnswerBodyIsCutAtTheCap) {
  std::string big(300000, 'x');
  FakeHTTP fake([&](const Seen&) { return FakeReply{200, big}; });
  Context ctx;
  // The caps lie below the body's size, on both sides of 65536, exactly at the body's size and
  // above it. A cut body is still a success: cap 1000 gives 1000 bytes, cap 1048576 gives the full
  // 300000.
  for (size_t cap : {size_t{1000}, size_t{65536}, size_t{65537}, size_t{300000}, size_t{1 << 20}}) {
    auto r = fetch(ctx, HTTPRequest{"GET", fake.url() + "/big", {}, std::nullopt, 5s, cap});
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body.size(), std::min(cap, big.size())) << cap;
  }
}

TEST(SessionPath, EscapesTheIdAsOneSegment) {
  // Spaces around an id are kept and escaped, not trimmed. A character outside ASCII is escaped
  // byte by byte, so é becomes %C3%A9.
  struct Case {
    std::string id, rest, want;
  } cases[] = {
      {"abc", "/input", "/api/v1/sessions/abc/input"},       {"a/b", "", "/api/v1/sessions/a%2Fb"},
      {" x ", "/screen", "/api/v1/sessions/%20x%20/screen"}, {"é?#", "", "/api/v1/sessions/%C3%A9%3F%23"},
      {"A-z_0.9~", "", "/api/v1/sessions/A-z_0.9~"},
  };
  for (const auto& c : cases) {
    auto p = sessionPath(c.id, c.rest);
    ASSERT_TRUE(p.ok()) << c.id;
    EXPECT_EQ(*p, c.want);
  }
  // An id of nothing but whitespace is refused like an empty one, although " x " above is
  // accepted.
  for (std::string blank : {"", "  ", "\t\n"}) {
    auto p = sessionPath(blank, "/x");
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().text(), "session_id is required");
  }

  // The escaped slash reaches the service inside the one segment.
  FakeHTTP fake([](const Seen&) { return FakeReply{204, ""}; });
  Service svc{fake.url(), "t", "s", ""};
  Context ctx;
  ASSERT_TRUE(svc.request(ctx, "DELETE", *sessionPath("a/b", "")).ok());
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(fake.seen()[0].target, "/api/v1/sessions/a%2Fb");
}

TEST(ParentFrom, FirstParentLineWins) {
  // The first line whose whole key is TOLVANE_PARENT decides, even when its value is empty. The
  // value runs from the first "=" to the end of the line, less surrounding whitespace, so "a=b\r"
  // gives "a=b".
  struct Case {
    std::string env, want;
  } cases[] = {
      {"", ""},
      {"A=1\nB=2", ""},
      {"A=1\n  TOLVANE_PARENT=abc-123  \nB=2", "abc-123"},
      {"TOLVANE_PARENT=\nTOLVANE_PARENT=later", ""},
      {"X_TOLVANE_PARENT=no\nTOLVANE_PARENT=yes", "yes"},
      {"TOLVANE_PARENT=a=b\r\n", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parentFrom(c.env), c.want) << base::quote(c.env);
}

}  // namespace
