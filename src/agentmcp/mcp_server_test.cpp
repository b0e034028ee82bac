/*
 * Drives the protocol server over real pipes and checks the JSON it writes back. The fixture
 * registers a handful of tools, runs Serve on a background thread and plays the client: a test
 * writes lines into one pipe and reads answers from the other through a buffer that splits them at
 * newlines. Handlers run on the server's call threads, so they report through atomics and a
 * mutex-guarded list. Where a message must get no answer, a test sends a ping next and checks that
 * the ping's answer is the next line. Closing the input is what lets Serve return, and teardown
 * does so if the test has not.
 */
#include "agentmcp/mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"

using namespace tolvane;
using namespace tolvane::agentmcp;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A server on two pipes, with a few tools that show what the protocol layer does around them.
class Protocol : public ::testing::Test {
 protected:
  // The server reads in_[0] and writes out_[1]; the test keeps the other two ends. Tools are added
  // before Serve starts, because the list has no lock and the serving threads read it.
  void SetUp() override {
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    srv_ = std::make_unique<MCPServer>("tolvane", "1");
    srv_->AddTool({"echo",
                   "Echoes its arguments.",
                   {{"text", FieldType::String, false, "what to echo"},
                    {"n", FieldType::Integer, true, ""},
                    {"x", FieldType::Number, true, ""},
                    {"on", FieldType::Boolean, true, ""},
                    {"list", FieldType::StringList, true, ""},
                    {"steps", FieldType::ObjectList, true, ""},
                    {"map", FieldType::StringMap, true, ""}},
                   [this](Context&, const json::object& a) -> base::Result<ToolResult> {
                     // Counts only calls that get as far as the handler, so a test can show that
                     // refused arguments stopped earlier.
                     ++handled_;
                     return ToolResult{Content::textItem(base::toJSON(a))};
                   }});
    srv_->AddTool({"slow",
                   "Waits until cancelled, at most 10 s.",
                   {},
                   [this](Context& ctx, const json::object&) -> base::Result<ToolResult> {
                     // Set before the wait, so a test that sees it knows the handler is running
                     // and can be cancelled.
                     started_ = true;
                     // True means the full time passed; false means the wait was cut short by
                     // cancellation.
                     if (ctx.sleepFor(10s)) return ToolResult{Content::textItem("slept")};
                     slowCancelled_ = true;
                     return base::Error::of(ErrCanceled);
                   }});
    srv_->AddTool({"fail", "Always fails.", {}, [](Context&, const json::object&) -> base::Result<ToolResult> {
                     return base::Error("it broke (500)");
                   }});
    srv_->AddTool(
        {"picture", "An image.", {}, [](Context&, const json::object&) -> base::Result<ToolResult> {
           // Four raw bytes, 89 50 4E 47: the hex escape ends at P, which is not a hex digit.
           return ToolResult{Content::textItem("look"), Content::imageItem(std::string("\x89PNG", 4), "image/png")};
         }});
    // Keeps a token alive for as long as its call's state lives.
    srv_->AddTool(
        {"keep", "Holds a token in its call.", {}, [this](Context& ctx, const json::object&) -> base::Result<ToolResult> {
           // The list gets only a weak reference, and this local one goes when the handler
           // returns.
           auto token = std::make_shared<int>(1);
           {
             std::lock_guard l(tokensMu_);
             tokens_.push_back(token);
           }
           // The callback does nothing; its capture is what ties the token to the call's context.
           ctx.onCancel([token] {});
           return ToolResult{Content::textItem("kept")};
         }});
    // The async policy forces a thread of its own. A deferred task would not run Serve until get,
    // and wait_for would never report ready.
    served_ = std::async(std::launch::async, [this] { return srv_->Serve(in_[0], out_[1]); });
  }
  void TearDown() override {
    closeInput();
    // A test that has already called get leaves the future invalid, and there is nothing more to
    // wait for. wait_for alone keeps it valid, so the status is still checked here.
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(15s), std::future_status::ready);
      EXPECT_TRUE(served_.get().ok());
    }
    // in_[1] is missing because closeInput has closed it; closing it again could hit a descriptor
    // that has since reused the number.
    for (int fd : {in_[0], out_[0], out_[1]}) ::close(fd);
  }
  // May be called twice, by a test and then by TearDown: the -1 turns the second call into a
  // no-op.
  void closeInput() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Blocks while the pipe is full, so data larger than the pipe needs someone reading at the other
  // end. The loop carries on after a short write.
  void sendRaw(const std::string& data) {
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(in_[1], rest.data(), rest.size());
      // A failed write ends this function only; the calling test goes on.
      ASSERT_GT(n, 0);
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  void send(const std::string& line) { sendRaw(line + "\n"); }
  // The next message, or null after the deadline.
  json::value next(std::chrono::milliseconds wait = 5000ms) {
    // Fixed once, so an answer arriving in many pieces cannot stretch the total wait.
    auto deadline = Clock::now() + wait;
    for (;;) {
      // Lines already buffered go out before the pipe is read again: with two messages in buf_,
      // the first call returns one and leaves the other for the next call.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Must come before poll, where a negative timeout would mean waiting forever.
      if (left <= 0) return nullptr;
      pollfd p{out_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return nullptr;
      char tmp[65536];
      ssize_t n = ::read(out_[0], tmp, sizeof tmp);
      if (n <= 0) return nullptr;
      // A read can end in the middle of a line; the tail stays in buf_ for the next pass or the
      // next call.
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  // The message returned is the answer to this line only if no earlier answer is still on its way.
  json::value request(const std::string& line) {
    send(line);
    return next();
  }

  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buf_;
  std::unique_ptr<MCPServer> srv_;
  // Declared after srv_ and so destroyed before it: the destructor of a std::async future blocks
  // until Serve has returned, which keeps the server alive that long.
  std::future<base::Status> served_;
  std::atomic<int> handled_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> slowCancelled_{false};
  // Guards tokens_, which several call threads append to at once.
  std::mutex tokensMu_;
  // Weak, so that recording a token does not itself keep it alive.
  std::vector<std::weak_ptr<int>> tokens_;
};

// A version the server knows is echoed; an unknown one, or a value that is not a string, gets the
// newest.
TEST_F(Protocol, InitializeNegotiatesTheVersion) {
  struct Case {
    // The asked text is pasted into the request as raw JSON, so it carries its own quotes and the
    // last case can send a number.
    std::string asked, want;
  } cases[] = {
      {"\"2025-06-18\"", "2025-06-18"},
      {"\"2024-11-05\"", "2024-11-05"},
      {"\"1999-01-01\"", protocolVersions.front()},
      {"7", protocolVersions.front()},
  };
  int id = 1;
  for (const auto& c : cases) {
    auto r =
        request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"initialize","params":{"protocolVersion":)" +
                c.asked + R"(,"capabilities":{},"clientInfo":{"name":"t","version":"0"}}})");
    ASSERT_TRUE(r.is_object()) << c.asked;
    EXPECT_EQ(r.at("id"), id);
    const auto& res = r.at("result").as_object();
    EXPECT_EQ(res.at("protocolVersion"), c.want.c_str());
    EXPECT_EQ(res.at("serverInfo"), json::parse(R"({"name":"tolvane","version":"1"})"));
    EXPECT_TRUE(res.at("capabilities").as_object().contains("tools"));
    EXPECT_FALSE(res.contains("instructions"));
    ++id;
  }
  // A notification has no id and gets no answer, so the next line read must belong to the ping.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
}

// The tools come back in the order SetUp added them, which the indexes below rely on.
TEST_F(Protocol, ToolsListShowsSchemasFromTheInputRecord) {
  auto r = request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const auto& tools = r.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_EQ(tools[0].at("name"), "echo");
  EXPECT_EQ(tools[0].at("description"), "Echoes its arguments.");
  // Only text is not optional, so it alone is in required. Fields with an empty description have
  // no description key. Object comparison ignores key order.
  EXPECT_EQ(tools[0].at("inputSchema"), json::parse(R"({"type":"object","properties":{
      "text":{"type":"string","description":"what to echo"},
      "n":{"type":"integer"},
      "x":{"type":"number"},
      "on":{"type":"boolean"},
      "list":{"type":"array","items":{"type":"string"}},
      "steps":{"type":"array","items":{"type":"object"}},
      "map":{"type":"object","additionalProperties":{"type":"string"}}},
      "required":["text"]})"));
  // A tool without fields has neither properties nor required in its schema.
  EXPECT_EQ(tools[1].at("inputSchema"), json::parse(R"({"type":"object"})"));
}

TEST_F(Protocol, BadMessagesGetJSONRPCErrorsAndServingGoesOn) {
  struct Case {
    const char* name;
    std::string line;
    int code;  // 0: no answer at all
    // The id the error must carry: the message's own where it could be read, null where the line
    // did not parse, was not an object or had an object as its id.
    json::value id;
  } cases[] = {
      {"not JSON", "{\"jsonrpc\":", -32700, nullptr},
      {"trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)", -32700, nullptr},
      {"an array", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600, nullptr},
      {"a number", "42", -32600, nullptr},
      {"wrong version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})", -32600, 3},
      {"no version", R"({"id":4,"method":"ping"})", -32600, 4},
      {"method not a string", R"({"jsonrpc":"2.0","id":5,"method":7})", -32600, 5},
      {"id an object", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600, nullptr},
      {"no method", R"({"jsonrpc":"2.0","id":6})", -32600, 6},
      {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", -32601, 7},
      {"params an array", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":[1]})", -32602, 8},
      {"call without name", R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})", -32602, 9},
      {"unknown tool", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nope"}})", -32602, 10},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", 0, nullptr},
      {"a response", R"({"jsonrpc":"2.0","id":11,"result":{}})", 0, nullptr},
      {"empty line", "", 0, nullptr},
  };
  for (const auto& c : cases) {
    send(c.line);
    auto ping = R"({"jsonrpc":"2.0","id":"after","method":"ping"})";
    if (c.code == 0) {
      auto r = request(ping);
      // A wrong answer to the line under test would arrive first and be read here, with a
      // different id.
      EXPECT_EQ(r.at("id"), "after") << c.name << ": nothing but the ping's answer";
      continue;
    }
    auto r = next();
    ASSERT_TRUE(r.is_object()) << c.name;
    EXPECT_EQ(r.at("jsonrpc"), "2.0") << c.name;
    EXPECT_EQ(r.at("id"), c.id) << c.name;
    EXPECT_EQ(r.at("error").at("code"), c.code) << c.name << ": " << base::toJSON(r);
    EXPECT_TRUE(r.at("error").at("message").is_string()) << c.name;
    // Shows that the error did not end the session, and that it was answered only once.
    EXPECT_EQ(request(ping).at("id"), "after") << c.name;
  }
  EXPECT_EQ(handled_, 0);
}

// A failed check comes back as a normal result with isError set, not as a JSON-RPC error. List
// positions in the texts count from 0: in ["a",2] the bad value is item 1.
TEST_F(Protocol, ArgumentsAreCheckedBeforeTheHandlerRuns) {
  struct Case {
    std::string args, want;
  } cases[] = {
      {"{}", "validating \"arguments\": missing required property \"text\""},
      {"[]", "validating \"arguments\": arguments: want object, got array"},
      {R"({"text":5})", "validating \"arguments\": property \"text\": want string, got integer"},
      {R"({"text":null})", "validating \"arguments\": property \"text\": want string, got null"},
      {R"({"text":"a","n":1.5})", "validating \"arguments\": property \"n\": want integer, got number"},
      {R"({"text":"a","x":"1"})", "validating \"arguments\": property \"x\": want number, got string"},
      {R"({"text":"a","on":"yes"})", "validating \"arguments\": property \"on\": want boolean, got string"},
      {R"({"text":"a","list":["a",2]})", "validating \"arguments\": property \"list\" item 1: want string, got integer"},
      {R"({"text":"a","steps":[{},"s"]})", "validating \"arguments\": property \"steps\" item 1: want object, got string"},
      {R"({"text":"a","map":{"k":true}})", "validating \"arguments\": property \"map\" key \"k\": want string, got boolean"},
  };
  int id = 100;
  for (const auto& c : cases) {
    auto r = request(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + c.args + "}}");
    ASSERT_TRUE(r.is_object()) << c.args;
    EXPECT_EQ(r.at("id"), id);
    // The expected text contains quotes, so it is serialised as a JSON string before being pasted
    // in.
    EXPECT_EQ(r.at("result"), json::parse(R"({"content":[{"type":"text","text":)" + base::toJSON(json::string(c.want)) +
                                          R"(}],"isError":true})"))
        << c.args;
    ++id;
  }
  EXPECT_EQ(handled_, 0);
  // A whole number written as 2.0 passes for an integer and reaches the handler as 2. A key the
  // schema does not name is passed through.
  auto ok = request(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hi","n":2.0,"extra":1}}})");
  EXPECT_EQ(ok.at("result"), json::parse(R"({"content":[{"type":"text","text":"{\"text\":\"hi\",\"n\":2,\"extra\":1}"}]})"));
  // No wait is needed: the handler counts before it returns, and the answer has already arrived.
  EXPECT_EQ(handled_, 1);
}

TEST_F(Protocol, HandlerErrorsAndImagesBecomeContent) {
  auto r = request(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"fail"}})");
  // The raw string needs the x delimiter because the text holds a parenthesis followed by a quote,
  // which would end a plain one.
  EXPECT_EQ(r.at("result"), json::parse(R"x({"content":[{"type":"text","text":"it broke (500)"}],"isError":true})x"));
  r = request(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"picture","arguments":{}}})");
  // The image's four bytes become eight base64 characters: the first three give iVBO, the last one
  // gives Rw and padding.
  EXPECT_EQ(r.at("result"),
            json::parse(
                R"({"content":[{"type":"text","text":"look"},{"type":"image","data":"iVBORw==","mimeType":"image/png"}]})"));
}

TEST_F(Protocol, CallsRunConcurrentlyAndCancellationAbandonsThem) {
  send(R"({"jsonrpc":"2.0","id":"slow-1","method":"tools/call","params":{"name":"slow"}})");
  // A call that is still running does not hold up the next request.
  auto start = Clock::now();
  // The slow call waits up to 10 s, so a server that ran calls one after another would miss the 2
  // s limit below.
  auto r = request(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"text":"x"}}})");
  EXPECT_EQ(r.at("id"), 2);
  EXPECT_LT(Clock::now() - start, 2s);
  // Polls for up to 2 s (200 times 10 ms), so that the cancellation meets a handler already
  // running.
  for (int i = 0; i < 200 && !started_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started_);
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow-1","reason":"user"}})");
  for (int i = 0; i < 200 && !slowCancelled_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(slowCancelled_);
  // The cancelled call gets no answer: the next message is the ping's.
  r = request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  EXPECT_EQ(r.at("id"), 3);
  // Leaves time for a late answer from the cancelled handler, which the ping could have overtaken.
  EXPECT_TRUE(next(300ms).is_null());
  // Cancelling an unknown or finished request is harmless.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow-1"}})");
  // Without a requestId there is nothing to look up; the notification must still be ignored
  // quietly.
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{}})");
  EXPECT_EQ(request(R"({"jsonrpc":"2.0","id":4,"method":"ping"})").at("id"), 4);
}

TEST_F(Protocol, EndOfInputLetsCallsAnswerThenCancelsTheRest) {
  // Far shorter than the slow tool's 10 s, so that call cannot finish within the grace, while echo
  // easily can.
  srv_->setEndGrace(300ms);
  send(R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"echo","arguments":{"text":"last"}}})");
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})");
  for (int i = 0; i < 200 && !started_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started_);
  closeInput();
  // Covers the 300 ms grace and the cancellation, yet ends long before the slow tool would finish
  // by itself.
  ASSERT_EQ(served_.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(slowCancelled_);
  // Serve has already returned; the answer is still waiting in the pipe.
  auto r = next(1000ms);
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("id"), 0);
  EXPECT_TRUE(next(200ms).is_null()) << "the cancelled call is not answered";
}

// The grace keeps its default of 15 s, longer than the slow tool's 10 s, so Serve must still be
// waiting shortly after the input closes.
TEST_F(Protocol, EndOfInputWaitsForACallThatFinishesInTime) {
  send(R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":{"name":"slow"}})");
  for (int i = 0; i < 200 && !started_; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(started_);
  closeInput();
  // Still serving the call; the fixture's own wait would time out at 10 s, so cancel through Stop.
  EXPECT_EQ(served_.wait_for(300ms), std::future_status::timeout);
  srv_->Stop();
  ASSERT_EQ(served_.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(slowCancelled_);
}

// Serve returns once no call runs: by then every call has let go of what it held (its
// arguments, its context, its answer), so nothing of it outlives the server.
TEST_F(Protocol, WhenServingEndsNoCallHoldsAnything) {
  // Many calls at once raise the chance of catching a thread that still holds something when Serve
  // returns.
  const int calls = 50;
  for (int i = 0; i < calls; i++) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/call","params":{"name":"keep"}})");
  }
  // The answers stay unread: fifty short lines fit in a Linux pipe's default 64 KiB, so no call
  // blocks on writing.
  closeInput();
  ASSERT_EQ(served_.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served_.get().ok());
  std::lock_guard l(tokensMu_);
  // Proves that every call ran; with an empty list the loop below would pass without checking
  // anything.
  ASSERT_EQ(tokens_.size(), static_cast<size_t>(calls));
  for (const auto& t : tokens_) EXPECT_TRUE(t.expired());
}

// The input stays open and silent, so Stop alone has to wake the reader.
TEST_F(Protocol, StopEndsServing) {
  srv_->Stop();
  ASSERT_EQ(served_.wait_for(3s), std::future_status::ready);
}

TEST_F(Protocol, HugeLinesAreRefusedAndSkipped) {
  // Written from a thread: the pipe holds far less than the line.
  std::thread writer([this] {
    // The padding alone is as long as the limit, so the whole line is over it. It is otherwise a
    // valid ping, which leaves size as the only reason for an error.
    std::string huge =
        R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + std::string(maxMessageBytes, 'a') + "\"}}";
    sendRaw(huge + "\n");
    send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  });
  auto r = next(15000ms);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the process.
  writer.join();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.at("error").at("code"), -32700);
  // The line did contain id 1, but a refused line is not parsed, so the error cannot name it.
  EXPECT_TRUE(r.at("id").is_null());
  EXPECT_EQ(next().at("id"), 2);
  // A large line under the limit is still a message.
  std::thread writer2([this] {
    // 1 MiB of text, a sixteenth of the limit. The answer is as large, so next collects it over
    // many reads.
    send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"text":")" +
         std::string(1 << 20, 'b') + "\"}}}");
  });
  r = next(15000ms);
  writer2.join();
  EXPECT_EQ(r.at("id"), 3);
  EXPECT_FALSE(r.at("result").as_object().contains("isError"));
}

TEST_F(Protocol, CRLFLinesAndSplitWritesAreOneMessage) {
  sendRaw(R"({"jsonrpc":"2.0",)");
  // Gives the server time to read the first half alone, so it has to keep it until the rest
  // arrives.
  std::this_thread::sleep_for(50ms);
  sendRaw("\"id\":1,\"method\":\"ping\"}\r\n");
  EXPECT_EQ(next().at("id"), 1);
  // A last message without a newline still counts when the input ends.
  sendRaw(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  closeInput();
  EXPECT_EQ(next().at("id"), 2);
}

}  // namespace
