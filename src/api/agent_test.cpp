/*
 * Drives the agent routes through a real API with real terminal sessions: the switch, creation on
 * behalf of a caller, typing, screen and status. For the typing tests the test program starts
 * itself again inside a session, where an environment variable turns it into a small raw-mode
 * reader that reports each line it gets with its length and timing. Tests then read that report
 * back from the session's screen. Because output arrives in its own time, checks on the screen
 * poll through eventually() instead of looking once.
 */
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <future>
#include <string>
#include <vector>

#include "api/sessions_testing.h"
#include "base/text.h"

namespace tolvane::api::testing {
namespace {

constexpr std::string_view offMessage = "agent control is off: turn it on under Settings, Experimental";

using AgentTest = APITest;

// This test program doubles as a terminal program: started with TOLVANE_GAP_READER=1 it reads raw
// input and, at each carriage return, prints the line it collected (its last 20 bytes), its length
// and how long the return came after the line's last byte.
[[noreturn]] void gapReader() {
  // Raw mode is what makes the measurement possible: otherwise the terminal would echo the input,
  // turn the return into a newline and hold bytes back until the line is complete.
  termios t{};
  if (tcgetattr(0, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(0, TCSANOW, &t);
  }
  auto say = [](const std::string& s) { (void)!::write(1, s.data(), s.size()); };
  // Printed only after the mode is set, so a test that waits for READY knows its bytes will arrive
  // unchanged.
  say("READY\r\n");
  std::string buf;
  bool pending = false;  // bytes of a line have arrived; `last` is when the latest did
  auto last = std::chrono::steady_clock::now();
  std::vector<char> data(65536);
  for (;;) {
    const ssize_t n = ::read(0, data.data(), data.size());
    // End of input or an error means the terminal is gone. _exit leaves at once, without running
    // the exit handlers of the test program this process really is.
    if (n <= 0) ::_exit(0);
    const auto now = std::chrono::steady_clock::now();
    for (ssize_t i = 0; i < n; ++i) {
      // The gap runs from the latest earlier read that left bytes in the line, or is -1 when there
      // was none. Text and return arriving in one read also give -1, because pending is set only
      // after the whole read.
      if (data[i] == '\r') {
        const long gap =
            pending ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count()) : -1;
        // The tail keeps a line of 65536 bytes readable on the screen, while LEN still proves that
        // all of it came.
        say("LINE=" + buf.substr(buf.size() > 20 ? buf.size() - 20 : 0) + " LEN=" + std::to_string(buf.size()) +
            " GAP=" + std::to_string(gap) + "\r\n");
        buf.clear();
        pending = false;
      } else {
        buf.push_back(data[i]);
      }
    }
    // The read may have finished one line and begun the next, so what is left in buf decides and
    // not the number of bytes read.
    if (!buf.empty()) {
      pending = true;
      last = now;
    }
  }
}

// Evaluated during static initialisation, so a child started with the variable set enters
// gapReader, which does not return, and the tests do not run a second time inside the session.
const bool runsAsGapReader = [] {
  const char* v = ::getenv("TOLVANE_GAP_READER");
  if (v && std::string_view(v) == "1") gapReader();
  return false;
}();

// Linux only: resolves the link to the running executable. A failure gives an empty path, which
// the start of the reader in SetUp would then show.
std::string selfPath() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// The bodies are compared as raw text, so the closing newline is part of what is checked.
TEST_F(AgentTest, SwitchStartsOffAndFollowsPut) {
  auto r = get("/api/v1/agent-control");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "{\"enabled\":false}\n");
  EXPECT_EQ(r.contentType, "application/json");
  EXPECT_EQ(put("/api/v1/agent-control", {{"enabled", true}}).body, "{\"enabled\":true}\n");
  EXPECT_EQ(get("/api/v1/agent-control").body, "{\"enabled\":true}\n");
  // A missing key switches it off.
  EXPECT_EQ(put("/api/v1/agent-control", json::object{}).body, "{\"enabled\":false}\n");
  // Switched on first, because a refused body that was applied as the default false would then be
  // visible in the last check. The number 1 is not taken as true.
  setAgentControl(true);
  for (const char* bad : {"", "{", R"({"enabled":"yes"})", R"({"enabled":1})"}) {
    auto r2 = call(http::verb::put, "/api/v1/agent-control", bad);
    EXPECT_EQ(r2.status, 400u) << bad;
    EXPECT_EQ(r2.error(), "invalid body") << bad;
  }
  EXPECT_EQ(get("/api/v1/agent-control").body, "{\"enabled\":true}\n");
}

// The switch decides alone: naming a calling session in the header gives no way past it, and
// leaving the header out does not either.
TEST_F(AgentTest, AgentOperationsNeedTheSwitchWithOrWithoutACaller) {
  auto term = create({{"title", "t"}});
  const std::string base = "/api/v1/sessions/" + text(term, "id");
  for (int withCaller = 0; withCaller < 2; ++withCaller) {
    std::initializer_list<std::pair<std::string_view, std::string_view>> hdr = {{"X-Tolvane-Session", "someone"}};
    std::initializer_list<std::pair<std::string_view, std::string_view>> none = {};
    // h is only a view; the pairs live as long as hdr and none, so both must be declared outside
    // the choice.
    auto h = withCaller ? hdr : none;
    for (auto [method, path, body] : {std::tuple{http::verb::post, base + "/input", std::string(R"({"text":"x"})")},
                                      std::tuple{http::verb::get, base + "/screen", std::string()},
                                      std::tuple{http::verb::get, base + "/status", std::string()}}) {
      auto r = call(method, path, body, h);
      EXPECT_EQ(r.status, 403u) << path;
      EXPECT_EQ(r.error(), offMessage) << path;
    }
  }
  // With the switch on, the same routes get as far as looking up the session, so an unknown id now
  // gives 404 where the switch gave 403.
  setAgentControl(true);
  for (auto [method, path] : {std::pair{http::verb::post, std::string("/api/v1/sessions/nope/input")},
                              std::pair{http::verb::get, std::string("/api/v1/sessions/nope/screen")},
                              std::pair{http::verb::get, std::string("/api/v1/sessions/nope/status")}}) {
    auto r = call(method, path, R"({"text":"x"})");
    EXPECT_EQ(r.status, 404u) << path;
    EXPECT_EQ(r.error(), "session not found or not running") << path;
  }
}

// A session created with a caller's header takes over the caller's group and directory and records
// it as its parent. The claimed parent in env_vars has a leading space, which must not save it
// from being dropped, and the blank lines go too.
TEST_F(AgentTest, AgentCreateTakesTheCallersDefaultsAndLineage) {
  setAgentControl(true);
  auto caller = create({{"title", "caller"}, {"work_dir", dir_.path().string()}, {"group_id", "grp"}});
  const std::string cid = text(caller, "id");

  // A caller that is not running is refused before anything is created.
  auto refused = call(http::verb::post, "/api/v1/sessions", "{}", {{"X-Tolvane-Session", "not-running"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "the calling session is not running");

  auto r = call(http::verb::post, "/api/v1/sessions",
                base::toJSON(json::object{{"command", "pwd; sleep 30"},
                                          {"env_vars", "A=1\n TOLVANE_PARENT=someone-else\n\n  \nB=2\n"}}),
                {{"X-Tolvane-Session", cid}});
  ASSERT_EQ(r.status, 200u) << r.body;
  auto child = r.json().as_object();
  EXPECT_EQ(text(child, "group_id"), "grp");
  EXPECT_EQ(text(child, "work_dir"), dir_.path().string());
  EXPECT_EQ(text(child, "env_vars"), "A=1\nB=2\nTOLVANE_PARENT=" + cid);
  auto live = manager_->Get(text(child, "id"));
  ASSERT_TRUE(live);
  // No size was sent, so the agent default of 100 by 30 applies.
  EXPECT_EQ(live->Size(), std::make_pair(std::uint16_t{100}, std::uint16_t{30}));
  // The output of pwd shows that the process really started in the caller's directory and that it
  // was not only written to the record.
  EXPECT_TRUE(eventually([&] { return live->Screen().Visible().find(dir_.path().string()) != std::string::npos; }));

  // Its own values win; a given size is kept unless one side is 0.
  auto own = call(http::verb::post, "/api/v1/sessions",
                  base::toJSON(json::object{{"group_id", "mine"}, {"work_dir", "/"}, {"cols", 80}, {"rows", 0}}),
                  {{"X-Tolvane-Session", cid}});
  ASSERT_EQ(own.status, 200u) << own.body;
  EXPECT_EQ(text(own.json().as_object(), "group_id"), "mine");
  // 80 columns with 0 rows falls back to the default for both sides.
  EXPECT_EQ(manager_->Get(text(own.json().as_object(), "id"))->Size(),
            std::make_pair(std::uint16_t{100}, std::uint16_t{30}));
  auto sized = call(http::verb::post, "/api/v1/sessions", R"({"cols":70,"rows":20})", {{"X-Tolvane-Session", cid}});
  ASSERT_EQ(sized.status, 200u);
  EXPECT_EQ(manager_->Get(text(sized.json().as_object(), "id"))->Size(),
            std::make_pair(std::uint16_t{70}, std::uint16_t{20}));
}

TEST_F(AgentTest, TheTwentySixthChildIsRefusedUntilOneIsDeleted) {
  setAgentControl(true);
  auto caller = create({{"title", "caller"}});
  const std::string cid = text(caller, "id");
  // Browser pages count like terminals and start nothing, which keeps this quick.
  const std::string page = R"({"kind":"browser","url":"example.com"})";
  std::vector<std::string> children;
  // 25 creations must pass; the next one is the first to find the allowance used up.
  for (int i = 0; i < 25; ++i) {
    auto r = call(http::verb::post, "/api/v1/sessions", page, {{"X-Tolvane-Session", cid}});
    ASSERT_EQ(r.status, 200u) << i << " " << r.body;
    children.push_back(text(r.json().as_object(), "id"));
  }
  auto over = call(http::verb::post, "/api/v1/sessions", page, {{"X-Tolvane-Session", cid}});
  EXPECT_EQ(over.status, 429u);
  EXPECT_EQ(over.error(), "too many sessions started by agents; close some first");
  // Another caller has its own allowance.
  auto second = create({{"title", "second"}});
  EXPECT_EQ(call(http::verb::post, "/api/v1/sessions", page, {{"X-Tolvane-Session", text(second, "id")}}).status, 200u);

  ASSERT_EQ(call(http::verb::delete_, "/api/v1/sessions/" + children.back(), "", {{"X-Tolvane-Session", cid}}).status, 204u);
  EXPECT_EQ(call(http::verb::post, "/api/v1/sessions", page, {{"X-Tolvane-Session", cid}}).status, 200u);
  // One deletion frees exactly one place: the create before this took it, so this one is refused
  // again.
  EXPECT_EQ(call(http::verb::post, "/api/v1/sessions", page, {{"X-Tolvane-Session", cid}}).status, 429u);
}

// Starts the gap reader in a session and waits until it is ready, so each test can type at once.
// The switch goes on first, since the input route refuses otherwise.
class InputTest : public APITest {
 protected:
  void SetUp() override {
    APITest::SetUp();
    setAgentControl(true);
    (void)runsAsGapReader;
    // exec replaces the shell, so the reader itself is the session's process and nothing else
    // takes its input. The quotes keep a path with spaces in one piece.
    auto rec = create({{"command", "exec '" + selfPath() + "'"}, {"env_vars", "TOLVANE_GAP_READER=1"}});
    id_ = text(rec, "id");
    live_ = manager_->Get(id_);
    ASSERT_TRUE(live_);
    ASSERT_TRUE(eventually([&] { return screen().find("READY") != std::string::npos; })) << screen();
  }
  // Reads up to 200 lines and not just the visible part, so reports that have scrolled away are
  // still found.
  std::string screen() { return live_->Screen().Text(200); }
  Reply input(const json::value& body) { return post("/api/v1/sessions/" + id_ + "/input", body); }
  // The GAP value printed for the line ending in `tail`, or -2 when it does not show in time.
  int gapFor(const std::string& tail) {
    // -2 stands for "never seen" and differs from the reader's own -1, which means that no byte
    // came in an earlier read.
    int gap = -2;
    eventually([&] {
      const std::string s = screen();
      // The space after the tail keeps "ab" from matching the report for "abc".
      auto at = s.find("LINE=" + tail + " ");
      if (at == std::string::npos) return false;
      auto g = s.find("GAP=", at);
      if (g == std::string::npos) return false;
      // stoi stops at the first character that is not a digit, so the rest of the screen after the
      // number does no harm.
      gap = std::stoi(s.substr(g + 4));
      return true;
    });
    return gap;
  }

  std::string id_;
  std::shared_ptr<pty::Session> live_;
};

TEST_F(InputTest, EnterFollowsTheTextAfterAGap) {
  // The gap is seen by the reading program, which a busy machine can delay: a missing gap shows
  // as about 0 ms every time, so the best of three tries is a fair measure.
  int best = -2;
  // Each try uses its own text, so gapFor cannot find the report of an earlier one.
  for (const char* t : {"ab", "abc", "abcd"}) {
    ASSERT_EQ(input({{"text", t}, {"enter", true}}).status, 204u);
    best = std::max(best, gapFor(t));
  }
  // The service waits 50 ms; the bound leaves 5 ms for rounding down to whole milliseconds and for
  // when the reader gets its turn.
  EXPECT_GE(best, 45) << screen();
  // Enter alone: only the carriage return, nothing before it.
  ASSERT_EQ(input({{"text", ""}, {"enter", true}}).status, 204u);
  EXPECT_TRUE(eventually([&] { return screen().find("LINE= LEN=0 GAP=-1") != std::string::npos; })) << screen();
  // Text alone is typed without a return.
  ASSERT_EQ(input({{"text", "cd"}}).status, 204u);
  // The two requests together form one line of length 2. Had the first sent a return of its own,
  // the line would have ended there and this Enter would have reported an empty one.
  ASSERT_EQ(input({{"enter", true}}).status, 204u);
  EXPECT_TRUE(eventually([&] { return screen().find("LINE=cd LEN=2") != std::string::npos; })) << screen();
}

// Each text and its Enter are queued as one unit, so the order of the three is open but none may
// be split by another.
TEST_F(InputTest, ConcurrentInputsKeepTheirTextAndEnterTogether) {
  std::vector<std::future<unsigned>> calls;
  for (const char* t : {"first", "second", "third"}) {
    // The async policy gives each call its own thread, so the requests really overlap.
    calls.push_back(std::async(std::launch::async, [this, t] { return input({{"text", t}, {"enter", true}}).status; }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), 204u);
  // Each text arrives whole, followed by its own return: no text runs into another.
  for (const char* t : {"first", "second", "third"}) {
    EXPECT_NE(gapFor(t), -2) << t << "\n" << screen();
  }
  const std::string s = screen();
  // Each report holds three equals signs, in LINE=, LEN= and GAP=. Nine in all means three reports
  // and no stray one.
  EXPECT_EQ(std::count(s.begin(), s.end(), '='), 3 * 3) << s;
}

// An input with neither text nor Enter is refused, as is a field of the wrong type. 65537 bytes
// are one more than the limit.
TEST_F(InputTest, Limits) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"nothing", R"({"text":"","enter":false})", 400, "nothing to send"},
      {"empty object", "{}", 400, "nothing to send"},
      {"too long", R"({"text":")" + std::string(65537, 'x') + "\"}", 413, "text is too long"},
      {"not json", "text", 400, "invalid body"},
      {"enter is text", R"({"enter":"yes"})", 400, "invalid body"},
  };
  for (const auto& c : cases) {
    auto r = call(http::verb::post, "/api/v1/sessions/" + id_ + "/input", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Exactly at the limit: the text is accepted and arrives whole, and the Enter does not count
  // against it.
  auto full = input({{"text", std::string(65536, 'y')}, {"enter", true}});
  EXPECT_EQ(full.status, 204u) << full.body;
  EXPECT_TRUE(eventually([&] { return screen().find("LEN=65536") != std::string::npos; })) << screen();
}

// The program sets raw mode, says READY and then sleeps without reading, so the terminal's buffer
// fills up and the input gets stuck.
TEST_F(AgentTest, InputToASessionThatDoesNotReadAnswersClearlyAndRetriesDoNotPileUp) {
  setAgentControl(true);
  auto rec = create({{"command", "stty raw -echo; echo READY; exec sleep 600"}});
  const std::string id = text(rec, "id");
  auto live = manager_->Get(id);
  ASSERT_TRUE(live);
  ASSERT_TRUE(eventually([&] { return live->Screen().Text(50).find("READY") != std::string::npos; }));
  const std::string path = "/api/v1/sessions/" + id + "/input";

  // More than the terminal takes: the answer comes within the input limit and says why.
  auto began = std::chrono::steady_clock::now();
  auto first = post(path, {{"text", std::string(65536, 'p')}, {"enter", true}});
  EXPECT_EQ(first.status, 409u) << first.body;
  EXPECT_EQ(first.error(), "the session is not reading its input");
  // The limit is 3 seconds; the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));

  // Retries are refused at once and leave nothing behind; the rest of the API answers meanwhile.
  std::vector<std::future<Reply>> retries;
  began = std::chrono::steady_clock::now();
  for (int i = 0; i < 8; i++) {
    // The threads use path by reference; each future is waited for below, before path goes away.
    retries.push_back(std::async(std::launch::async, [&] { return post(path, {{"text", "retry"}, {"enter", true}}); }));
  }
  EXPECT_EQ(get("/api/v1/sessions").status, 200u);
  for (auto& r : retries) {
    Reply got = r.get();
    EXPECT_EQ(got.status, 409u) << got.body;
    EXPECT_EQ(got.error(), "the session is not reading its input");
  }
  // Less than a single input limit of 3 seconds, so the retries cannot have waited for it, neither
  // one after another nor side by side.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));

  // An interrupt is not held up by the input: the program ends at once.
  EXPECT_EQ(post("/api/v1/sessions/" + id + "/interrupt", json::object{}).status, 204u);
  // In raw mode a typed ctrl+c would be one more unread byte behind the stuck input, so the
  // interrupt has to reach the program some other way.
  EXPECT_TRUE(live->Done().waitFor(std::chrono::seconds(5)));
}

// The manager keeps a session after its process has ended. Input is then a conflict, while the
// last screen and the status can still be read.
TEST_F(AgentTest, AnEndedSessionRefusesInputButShowsItsScreenAndStatus) {
  setAgentControl(true);
  auto rec = create({{"command", "echo finished-here"}});
  auto live = manager_->Get(text(rec, "id"));
  ASSERT_TRUE(live);
  ASSERT_TRUE(live->Done().waitFor(std::chrono::seconds(10)));
  const std::string base = "/api/v1/sessions/" + text(rec, "id");
  auto r = post(base + "/input", {{"text", "x"}});
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.error(), "the session's process has exited");

  auto st = get(base + "/status");
  ASSERT_EQ(st.status, 200u);
  auto so = st.json().as_object();
  EXPECT_EQ(so.at("running"), json::value(false));
  EXPECT_EQ(text(so, "status"), "dead");
  EXPECT_GE(so.at("idle_seconds").to_number<double>(), 0.0);

  auto sc = get(base + "/screen");
  ASSERT_EQ(sc.status, 200u);
  auto sco = sc.json().as_object();
  EXPECT_EQ(text(sco, "status"), "dead");
  EXPECT_NE(text(sco, "text").find("finished-here"), std::string::npos) << sc.body;
}

// 3000 numbered lines are more than the cap of 2000, so a request for 5000 shows the cap at work
// and not merely the end of the output.
TEST_F(AgentTest, ScreenLines) {
  setAgentControl(true);
  auto rec = create({{"command", "seq 1 3000; echo seq-done; sleep 30"}, {"cols", 40}, {"rows", 10}});
  auto live = manager_->Get(text(rec, "id"));
  ASSERT_TRUE(live);
  ASSERT_TRUE(eventually([&] { return live->Screen().Visible().find("seq-done") != std::string::npos; }));
  const std::string base = "/api/v1/sessions/" + text(rec, "id") + "/screen";
  // A last line without a newline counts as well: "a\nb" and "a\nb\n" are both 2.
  auto lineCount = [](const std::string& s) {
    return s.empty() ? 0 : static_cast<int>(std::count(s.begin(), s.end(), '\n')) + (s.back() == '\n' ? 0 : 1);
  };
  struct Case {
    const char* query;
    int lines;  // -1: the visible screen
  } cases[] = {{"", -1},        {"?lines=", -1},       {"?lines=0", -1},
               {"?lines=5", 5}, {"?lines=5000", 2000}, {"?lines=2000&lines=3", 2000}};
  // Taken once, after the last output; the command then sleeps, so the screen stays the same for
  // all the cases.
  const std::string visible = live->Screen().Visible();
  for (const auto& c : cases) {
    auto r = get(base + c.query);
    ASSERT_EQ(r.status, 200u) << c.query;
    auto o = r.json().as_object();
    EXPECT_EQ(number(o, "cols"), 40) << c.query;
    EXPECT_EQ(number(o, "rows"), 10) << c.query;
    // Looks at the raw body, since the key order is a matter of the text that was sent.
    EXPECT_EQ(r.body.substr(0, 8), "{\"cols\":") << "keys sorted";
    const std::string t = text(o, "text");
    if (c.lines < 0) {
      EXPECT_EQ(t, visible) << c.query;
    } else {
      EXPECT_EQ(lineCount(t), c.lines) << c.query;
    }
  }
  // A sign, letters, a fraction and a number beyond 64 bits are each refused; the last is not
  // lowered to the cap the way 5000 is.
  for (const char* bad : {"?lines=-1", "?lines=abc", "?lines=1.5", "?lines=99999999999999999999999"}) {
    auto r = get(base + bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(r.error(), "lines must be a positive number") << bad;
  }
  // The command is still in its sleep, so the session counts as running although it prints
  // nothing.
  auto st = get("/api/v1/sessions/" + text(rec, "id") + "/status").json().as_object();
  EXPECT_EQ(st.at("running"), json::value(true));
  EXPECT_NE(text(st, "status"), "dead");
}

}  // namespace
}  // namespace tolvane::api::testing
