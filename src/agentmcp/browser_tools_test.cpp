/*
 * Runs the browser tools against two fake HTTP servers, one for the desktop shell's browser
 * endpoint and one for the service, and checks both the text an agent gets and the requests the
 * servers saw. The fixture writes an endpoint file naming the first fake, and each test sets
 * canned answers by method and target. The helper call() validates the arguments and then runs the
 * handler, as a plain function call without the MCP transport. Tests that count requests clear the
 * fake's record first, because it grows with each call.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <map>

#include "agentmcp/fake_testing.h"
#include "agentmcp/tools.h"
#include "base/base64.h"
#include "base/json.h"
#include "endpoint/endpoint.h"
#include "server/rawclient_testing.h"

using namespace tolvane;
using namespace tolvane::agentmcp;
using namespace tolvane::agentmcp::testing;
namespace json = boost::json;

namespace {

struct Outcome {
  // True for an unknown tool, for arguments that fail validation and for an error from the
  // handler. A browser_act run that stops early leaves it false.
  bool isError = false;
  // Empty when isError is set; the message is then in text alone.
  ToolResult content;
  std::string text;  // the first item's text, or the error
};

// Finds the tool by name and runs it the way a client's call would go: arguments are checked
// against the tool's fields first, so a handler here does not see input of the wrong type. The
// args must be the text of a JSON object.
Outcome call(const MCPServer& server, const std::string& name, const std::string& args) {
  for (const auto& t : server.tools()) {
    if (t.name != name) continue;
    json::value a = json::parse(args);
    if (auto st = validateArguments(t.input, &a); !st) return {true, {}, st.error().text()};
    Context ctx;
    auto r = t.handler(ctx, a.as_object());
    if (!r) return {true, {}, r.error().text()};
    // The result is copied, not moved: the braces are evaluated from left to right, and the text
    // is still read from r afterwards.
    Outcome o{false, *r, r->empty() ? "" : r->front().text};
    return o;
  }
  return {true, {}, "no tool " + name};
}

// Both written to the endpoint file and demanded by the fake shell, so an answer other than 401
// shows that the tool read the token and sent it.
constexpr const char* shellToken = "shell-token";

// The desktop shell's browser endpoint: refuses requests without its token, answers by target.
class BrowserTools : public ::testing::Test {
 protected:
  // Starts both fakes, then writes agent-api.json with the shell's address before any tool runs.
  BrowserTools()
      : shell_([this](const Seen& s) {
          if (s.token != shellToken) return FakeReply{401, R"({"error":"bad token"})"};
          std::lock_guard lk(mu_);
          // The key is the method, a space and the whole target with its query, so the console
          // with "?level=error" needs an answer of its own.
          auto it = answers_.find(s.method + " " + s.target);
          if (it != answers_.end()) return it->second;
          // What a target without a canned answer gets. The refused step in the browser_act test
          // relies on this text and status.
          return FakeReply{404, R"({"error":"no such page"})"};
        }),
        service_([](const Seen&) {
          // The service fails by default, so a tool that wrongly went to it would show up as an
          // error. The browser_open test sets its own answer.
          return FakeReply{500, ""};
        }) {
    EXPECT_TRUE(endpoint::Write(dir_.file("agent-api.json"), {shell_.url(), shellToken}).ok());
    // The tools look for agent-api.json in the directory of this path, which is why both names are
    // taken from the same dir_.
    server_ = New(Service{service_.url(), "tok", "self", dir_.file("endpoint.json")}, "1");
  }
  // Sets or replaces the answer for one key, so a test can change what the shell says between two
  // calls. The lock is the one the shell's handler takes while it looks up the map.
  void answer(const std::string& key, std::string body, int status = 200) {
    std::lock_guard lk(mu_);
    answers_[key] = FakeReply{status, std::move(body)};
  }
  // The requests the shell has seen since the last clear(), in order, in the same form as the keys
  // of answers_.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (auto& s : shell_.seen()) out.push_back(s.method + " " + s.target);
    return out;
  }

  TempDir dir_;
  // mu_ and answers_ must stay above shell_. Members are built in this order and destroyed in
  // reverse, so both exist for as long as the shell's handler can use them.
  std::mutex mu_;
  std::map<std::string, FakeReply> answers_;
  FakeHTTP shell_;
  FakeHTTP service_;
  std::unique_ptr<MCPServer> server_;
};

// Covers the choice made when no session is named, including the blank argument and the null list,
// and then shows that a named session needs no list at all.
TEST_F(BrowserTools, ChoosesTheOnlyOpenSessionOrRefuses) {
  answer("GET /v1/sessions/b1/snapshot", R"({"url":"https://x.test/","nodes":[]})");
  struct Case {
    const char* name;
    std::string sessions;
    std::string args;
    std::string want;
    bool isError;
  } cases[] = {
      {"one open", R"({"sessions":["b1"]})", "{}", "https://x.test/\n\n(no interactive elements found)", false},
      {"keys in any case", R"({"Sessions":["b1"]})", "{}", "https://x.test/\n\n(no interactive elements found)", false},
      {"blank means not given", R"({"sessions":["b1"]})", R"({"session":"  "})",
       "https://x.test/\n\n(no interactive elements found)", false},
      {"none open", R"({"sessions":[]})", "{}", "no browser sessions are open in Tolvane", true},
      {"null list", R"({"sessions":null})", "{}", "no browser sessions are open in Tolvane", true},
      {"several open", R"({"sessions":["b1","b2"]})", "{}", "several browser sessions are open, name one: b1, b2", true},
  };
  for (const auto& c : cases) {
    answer("GET /v1/sessions", c.sessions);
    // Without this the count below would include the requests of the earlier cases.
    shell_.clear();
    auto o = call(*server_, "browser_snapshot", c.args);
    EXPECT_EQ(o.isError, c.isError) << c.name << ": " << o.text;
    EXPECT_EQ(o.text, c.want) << c.name;
    auto t = targets();
    // One request is the session list and the second is the snapshot. After a refusal only the
    // list may have been asked for, so no page was touched.
    EXPECT_EQ(t.size(), c.isError ? 1u : 2u) << c.name << ": no page request after a refusal";
  }
  // A named session skips the list.
  shell_.clear();
  auto o = call(*server_, "browser_snapshot", R"({"session":"b1"})");
  EXPECT_FALSE(o.isError) << o.text;
  EXPECT_EQ(targets(), std::vector<std::string>{"GET /v1/sessions/b1/snapshot"});
  EXPECT_EQ(shell_.seen()[0].session, "<none>") << "the shell gets no session header";
}

// Goes through the ways the endpoint can be out of reach: no file, a file without a token, no
// endpoint path at all, and a file that names a port where nobody listens.
TEST_F(BrowserTools, ReportsAMissingEndpoint) {
  // No agent-api.json beside the endpoint file.
  TempDir other;
  auto noFile = New(Service{service_.url(), "tok", "self", other.file("endpoint.json")}, "1");
  EXPECT_EQ(call(*noFile, "browser_read_page", "{}").text,
            "no browser sessions are reachable: turn on browser sessions in Settings, Experimental");
  // The file now exists but has no token, which gives the same message as no file. The same server
  // object sees the change because the file is read on each call.
  other.write("agent-api.json", R"({"url":"http://127.0.0.1:1"})");
  EXPECT_EQ(call(*noFile, "browser_console", R"({"session":"x"})").text,
            "no browser sessions are reachable: turn on browser sessions in Settings, Experimental");
  // Started outside the service: no endpoint file at all.
  auto envOnly = New(Service{service_.url(), "tok", "self", ""}, "1");
  // The error comes before any session is resolved, so the tools answer alike even with no
  // arguments.
  for (const char* tool : {"browser_read_page", "browser_console", "browser_screenshot", "browser_snapshot"}) {
    auto o = call(*envOnly, tool, "{}");
    EXPECT_TRUE(o.isError);
    EXPECT_EQ(o.text, "browser tools need Tolvane's endpoint file, which a session started outside Tolvane does not have");
  }
  // A stale file naming a closed port.
  server::testing::ClosedPort gone;
  ASSERT_GT(gone.port(), 0);
  const std::string url = gone.url();
  other.write("agent-api.json", R"({"url":")" + url + R"(","token":"t"})");
  auto o = call(*noFile, "browser_eval", R"({"session":"x","js":"1"})");
  // Compares only the start of the message, because the reason after it comes from the failed
  // connection and its wording can vary by system.
  EXPECT_EQ(o.text.rfind("could not reach Tolvane's browser: Post \"" + url + "/v1/sessions/x/eval\": ", 0), 0u) << o.text;
}

TEST_F(BrowserTools, ReadPageConsoleAndExtract) {
  // The slash of session "b/1" has to arrive as %2F; otherwise the target would not match this key
  // and the fake would answer 404.
  answer("GET /v1/sessions/b%2F1/page", R"({"url":"https://x.test/","title":"X","text":"hello","truncated":false})");
  // The capitalised keys show that the page's fields are matched in any case, and Truncated adds
  // the closing mark to the text.
  answer("GET /v1/sessions/b%2F1/page?selector=div%20%3E%20a%26b",
         R"({"URL":"u","Title":"T","Text":"part","Truncated":true})");
  answer(
      "GET /v1/sessions/b1/console",
      R"({"entries":[{"level":"log","text":"hi","source":"","line":0},{"level":"error","text":"404","source":"app.js","line":12}]})");
  answer("GET /v1/sessions/b1/console?level=error", R"({"entries":[]})");
  // z comes before a here, while the expected text has a first, which shows that the output is
  // sorted.
  answer("POST /v1/sessions/b1/extract", R"({"values":{"z":"last","a":"first"}})");
  struct Case {
    std::string tool, args, want;
  } cases[] = {
      {"browser_read_page", R"({"session":"b/1"})", "# X\nhttps://x.test/\n\nhello"},
      {"browser_read_page", R"({"session":"b/1","selector":"div > a&b"})", "# T\nu\n\npart\n\n[truncated]"},
      {"browser_console", R"({"session":"b1"})", "[log] hi\n[error] 404 (app.js:12)"},
      {"browser_console", R"({"session":"b1","errors_only":true})", "Nothing logged since this page loaded."},
      {"browser_extract", R"({"session":"b1","queries":{"a":"h1","z":".x"}})",
       "{\n  \"a\": \"first\",\n  \"z\": \"last\"\n}"},
  };
  for (const auto& c : cases) {
    auto o = call(*server_, c.tool, c.args);
    EXPECT_FALSE(o.isError) << c.tool << c.args << ": " << o.text;
    EXPECT_EQ(o.text, c.want) << c.tool << c.args;
  }
  // Checks the token on every request made so far. The extract call is the only POST among them,
  // so its body and content type can be compared here.
  for (const auto& s : shell_.seen()) {
    EXPECT_EQ(s.token, shellToken);
    if (s.method == "POST") {
      EXPECT_EQ(json::parse(s.body), json::parse(R"({"queries":{"a":"h1","z":".x"}})"));
      EXPECT_EQ(s.contentType, "application/json");
    }
  }
  // An answer without "values" is not an error and reads as null.
  answer("POST /v1/sessions/b1/extract", R"({})");
  EXPECT_EQ(call(*server_, "browser_extract", R"({"session":"b1","queries":{}})").text, "null");
  // Refused by the argument check, so this call sends no request.
  EXPECT_EQ(call(*server_, "browser_extract", R"({"session":"b1","queries":{"a":1}})").text,
            "validating \"arguments\": property \"queries\" key \"a\": want string, got integer");
  answer("GET /v1/sessions/b1/page", R"({"error":"the Read tier is off"})", 403);
  EXPECT_EQ(call(*server_, "browser_read_page", R"({"session":"b1"})").text, "the Read tier is off (403)");
}

TEST_F(BrowserTools, ScreenshotGivesTextAndImage) {
  // The length is given because the bytes include a zero, where a plain C string would end: 8
  // bytes of PNG signature and 2 more make 10.
  std::string png("\x89PNG\r\n\x1a\n\x00\x01", 10);
  answer("GET /v1/sessions/on/screenshot", R"({"onScreen":true,"png":")" + base::encodeBase64(png) + R"("})");
  answer("GET /v1/sessions/off/screenshot", R"({"onScreen":false,"png":")" + base::encodeBase64(png) + R"("})");
  // Asterisks are not base64, so the decoding step fails although the answer itself is good JSON.
  answer("GET /v1/sessions/bad/screenshot", R"({"onScreen":true,"png":"***"})");
  auto o = call(*server_, "browser_screenshot", R"({"session":"on"})");
  ASSERT_FALSE(o.isError) << o.text;
  ASSERT_EQ(o.content.size(), 2u);
  EXPECT_EQ(o.content[0].text, "The page on screen.");
  EXPECT_EQ(o.content[1].kind, Content::Image);
  EXPECT_EQ(o.content[1].data, png);
  EXPECT_EQ(o.content[1].mimeType, "image/png");
  o = call(*server_, "browser_screenshot", R"({"session":"off"})");
  EXPECT_EQ(o.text, "This session is not the one on screen, so it has stopped painting: this image may be stale.");
  // The image is still there next to the warning.
  EXPECT_EQ(o.content.size(), 2u);
  o = call(*server_, "browser_screenshot", R"({"session":"bad"})");
  EXPECT_TRUE(o.isError);
  EXPECT_EQ(o.text, "the screenshot was not valid image data");
}

// The first node has no value and gets no " = " part; its name holds quotes, which appear in the
// list unescaped.
TEST_F(BrowserTools, SnapshotListsNodes) {
  answer(
      "GET /v1/sessions/b1/snapshot",
      R"({"url":"https://x.test/","nodes":[{"ref":1,"role":"button","name":"Go \"now\""},{"ref":2,"role":"textbox","name":"q","value":"cats"}]})");
  EXPECT_EQ(call(*server_, "browser_snapshot", R"({"session":"b1"})").text,
            "https://x.test/\n\n[1] button \"Go \"now\"\"\n[2] textbox \"q\" = cats");
}

// Shows how each kind of result is printed: a string bare, numbers as they are, objects indented
// with sorted keys and an empty object on one line, and a missing result as null. In the last case
// the error wins over the null result beside it.
TEST_F(BrowserTools, EvalFormatsTheResult) {
  struct Case {
    std::string answer, want;
  } cases[] = {
      {R"({"result":"ok"})", "ok"},
      {R"({"result":42})", "42"},
      {R"({"result":1.5})", "1.5"},
      {R"({"result":{"b":[1,{}],"a":null}})", "{\n  \"a\": null,\n  \"b\": [\n    1,\n    {}\n  ]\n}"},
      {R"({})", "null"},
      {R"({"result":null,"error":"ReferenceError: x is not defined"})", "Error: ReferenceError: x is not defined"},
  };
  for (const auto& c : cases) {
    answer("POST /v1/sessions/b1/eval", c.answer);
    auto o = call(*server_, "browser_eval", R"({"session":"b1","js":"document.title"})");
    EXPECT_FALSE(o.isError) << o.text;
    EXPECT_EQ(o.text, c.want) << c.answer;
  }
  // The session is named in the path, so the body holds the script and nothing else.
  EXPECT_EQ(json::parse(shell_.seen().back().body), json::parse(R"({"js":"document.title"})"));
}

TEST_F(BrowserTools, ActRunsStepsUntilOneFails) {
  answer("POST /v1/sessions/b1/click", "{}");
  answer("POST /v1/sessions/b1/navigate", "{}");
  // An empty body is enough for a fill, because its answer is not decoded.
  answer("POST /v1/sessions/b1/fill", "");
  answer("POST /v1/sessions/b1/press", "{}");
  // A wait that ran out still comes with status 200, so the steps after it would go on.
  answer("POST /v1/sessions/b1/wait", R"({"met":false})");
  struct Case {
    const char* name;
    std::string steps;
    std::string want;
    // Compared with what the fake recorded. In the "hover" case one body is expected, which shows
    // that the navigate step after the unknown one was not sent.
    std::vector<std::string> bodies;  // what the shell received, in order
  } cases[] = {
      {"no steps", "[]", "No steps.", {}},
      {"unknown in the middle",
       R"([{"action":"click","ref":3},{"action":"hover","ref":4},{"action":"navigate","url":"https://y.test/"}])",
       "0: click 3\n1: unknown action \"hover\"\n\nStopped at an unknown step.",
       {R"({"ref":3})"}},
      {"missing action", R"([{"ref":1}])", "0: unknown action \"<nil>\"\n\nStopped at an unknown step.", {}},
      {"all run",
       R"([{"action":"navigate","url":"https://y.test/"},{"action":"fill","ref":2,"value":"cats"},{"action":"press","key":"Enter"},{"action":"wait","text":"done","timeoutMs":500}])",
       "0: navigate https://y.test/\n1: fill 2\n2: press Enter\n3: wait timed out\n",
       {R"({"url":"https://y.test/"})", R"({"ref":2,"value":"cats"})", R"({"key":"Enter"})",
        R"({"ref":null,"text":"done","urlIncludes":null,"timeoutMs":500})"}},
      {"refused click",
       R"([{"action":"select","ref":7,"value":"x"},{"action":"click","ref":9}])",
       "0: select 7\n0: select failed: no such page (404)\n\nStopped at the failed step.",
       {R"({"ref":7,"value":"x"})"}},
  };
  for (const auto& c : cases) {
    shell_.clear();
    auto o = call(*server_, "browser_act", R"({"session":"b1","steps":)" + c.steps + "}");
    // Holds for the cases that stop early too, since the log is returned as a normal result.
    EXPECT_FALSE(o.isError) << c.name << ": " << o.text;
    EXPECT_EQ(o.text, c.want) << c.name;
    auto seen = shell_.seen();
    // An assertion that ends the test, because the loop below indexes bodies by the number of
    // requests seen.
    ASSERT_EQ(seen.size(), c.bodies.size()) << c.name;
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(json::parse(seen[i].body), json::parse(c.bodies[i])) << c.name << i;
  }
  // Unlike a "met" of false, a refusing status fails the step. Only one line is logged, since a
  // wait has no key to show.
  answer("POST /v1/sessions/b1/wait", R"({"error":"too long"})", 504);
  EXPECT_EQ(call(*server_, "browser_act", R"({"session":"b1","steps":[{"action":"wait","ref":1}]})").text,
            "0: wait failed: too long (504)\n\nStopped at the failed step.");
  answer("POST /v1/sessions/b1/wait", R"({"met":true})");
  EXPECT_EQ(call(*server_, "browser_act", R"({"session":"b1","steps":[{"action":"wait","ref":1}]})").text, "0: wait met\n");
  // A step that is not an object is stopped by the argument check, before runSteps sees it.
  EXPECT_EQ(call(*server_, "browser_act", R"({"session":"b1","steps":[1]})").text,
            "validating \"arguments\": property \"steps\" item 0: want object, got integer");
}

TEST_F(BrowserTools, OpenGoesToTheServiceThroughTheGate) {
  // Answers the gate's question with enabled and the creation with 201, which is below 300. Any
  // other target would get a 404.
  service_.setAnswer([](const Seen& s) {
    if (s.target == "/api/v1/agent-control") return FakeReply{200, R"({"enabled":true})"};
    if (s.method == "POST" && s.target == "/api/v1/sessions")
      return FakeReply{201, R"({"id":"b9","url":"https://example.com/"})"};
    return FakeReply{404, ""};
  });
  auto o = call(*server_, "browser_open", R"({"url":"example.com"})");
  ASSERT_FALSE(o.isError) << o.text;
  EXPECT_EQ(o.text, "opened browser tab b9 at https://example.com/");
  auto seen = service_.seen();
  // The first request is the agent-control check and the second creates the session, hence the
  // index 1 below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(json::parse(seen[1].body), json::parse(R"({"kind":"browser","url":"example.com","title":"","group_id":""})"));
  // The service is told which session is calling, whereas requests to the shell carry no such
  // header.
  EXPECT_EQ(seen[1].session, "self");
  // Opening a tab goes through the service alone; the tool does not contact the shell.
  EXPECT_TRUE(shell_.seen().empty());
}

}  // namespace
