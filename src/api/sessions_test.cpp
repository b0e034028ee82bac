/*
 * Drives the sessions routes end to end: a request goes through the fixture's helpers into the
 * handler, and the outcome is checked in the reply, in the SQLite store and in the session
 * manager, so a reply that disagrees with what was stored or started fails. The fixture gives each
 * test a fresh store and manager, which is what lets tests count rows exactly. Browser records are
 * used where a test needs a row but no process; terminal records start a real shell.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include "api/sessions_testing.h"
#include "base/log.h"
#include "pty/procid.h"

namespace tolvane::api::testing {
namespace {

using SessionsTest = APITest;

TEST_F(SessionsTest, CreateStartsATerminalAndRecordsItsProcess) {
  auto rec = create({{"title", "build"}, {"cols", 90}, {"rows", 20}});
  const std::string id = text(rec, "id");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(text(rec, "kind"), "terminal");
  EXPECT_EQ(text(rec, "command"), "/bin/sh");  // the default shell
  EXPECT_NE(text(rec, "status"), "dead");
  // The size is an input to the start and not part of the record, so it is checked on the live
  // session below.
  EXPECT_FALSE(rec.contains("cols"));
  const auto pid = number(rec, "pid");
  ASSERT_GT(pid, 0);

  auto live = manager_->Get(id);
  ASSERT_TRUE(live);
  // Columns come first in the pair. 90 x 20 differs from the default 100 x 30 in both, so a create
  // that ignored the body would fail here.
  EXPECT_EQ(live->Size(), std::make_pair(std::uint16_t{90}, std::uint16_t{20}));

  auto stored = store_->GetSession(id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->PID, pid);
  // The start time is stored beside the pid so that a later process with the same pid can be told
  // from this one. The -1 makes an unreadable start time fail the check instead of matching an
  // empty field.
  EXPECT_EQ(stored->PIDStart, pty::StartTime(static_cast<int>(pid)).value_or(-1));
  // The reply only has to be "not dead", as it shows the running shell; the stored row says idle
  // even while that shell runs.
  EXPECT_EQ(stored->Status, "idle");

  auto got = get("/api/v1/sessions/" + id);
  ASSERT_EQ(got.status, 200u);
  EXPECT_EQ(number(got.json().as_object(), "pid"), pid);
}

// Kinds are compared case-sensitively, and whatever is not exactly "browser" becomes a terminal
// instead of being refused. The url goes along in each case, so only the spelling decides.
TEST_F(SessionsTest, KindIsBrowserOnlyWhenSpelledExactly) {
  struct Case {
    const char* kind;
    const char* want;
  } cases[] = {
      {"browser", "browser"}, {"Browser", "terminal"}, {"BROWSER", "terminal"}, {"", "terminal"}, {"shell", "terminal"}};
  for (const auto& c : cases) {
    auto rec = create({{"kind", c.kind}, {"url", "example.com"}});
    EXPECT_EQ(text(rec, "kind"), c.want) << c.kind;
    // The manager must know the id exactly when the record is a terminal: a browser record must
    // not get a shell.
    EXPECT_EQ(manager_->Get(text(rec, "id")) != nullptr, std::string(c.want) == "terminal") << c.kind;
  }
}

TEST_F(SessionsTest, BrowserURLs) {
  struct Case {
    const char* url;
    unsigned status;
    const char* want;  // stored url or error
  } cases[] = {
      {"   ", 400, "a browser session needs a url"},
      {"", 400, "a browser session needs a url"},
      {"ftp://files.example.com", 400, "a browser session can only open http or https"},
      {"http://", 400, "that url has no host"},
      {"https://exa mple.com", 400, "that is not a url"},
      {"example.com", 200, "https://example.com"},
      {"  example.com/docs?q=1  ", 200, "https://example.com/docs?q=1"},
      {"HTTP://Example.com/A", 200, "http://Example.com/A"},
      {"http://localhost:5173/", 200, "http://localhost:5173/"},
  };
  for (const auto& c : cases) {
    // A command is sent with each url to prove that a browser session drops it: the accepted
    // records come back with an empty command.
    auto r = post("/api/v1/sessions", {{"kind", "browser"}, {"url", c.url}, {"command", "rm -rf /"}});
    ASSERT_EQ(r.status, c.status) << c.url << " " << r.body;
    if (c.status == 200) {
      auto rec = r.json().as_object();
      EXPECT_EQ(text(rec, "url"), c.want);
      EXPECT_EQ(text(rec, "command"), "");
      EXPECT_EQ(text(rec, "status"), "idle");
      // This is the zero time: a page has no terminal output to date.
      EXPECT_EQ(text(rec, "last_output"), "0001-01-01T00:00:00Z");
      EXPECT_FALSE(rec.contains("notify"));
    } else {
      EXPECT_EQ(r.error(), c.want);
    }
  }
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok());
  // Nine cases, five refused and four accepted: a refusal that still wrote its row would raise the
  // count.
  EXPECT_EQ(list->size(), 4u);  // only the accepted ones
}

TEST_F(SessionsTest, SortOrderCountsUpWithinEachGroup) {
  std::vector<std::int64_t> g1, g2;
  for (int i = 0; i < 3; ++i)
    g1.push_back(number(create({{"kind", "browser"}, {"url", "a.example"}, {"group_id", "g1"}}), "sort_order"));
  g2.push_back(number(create({{"kind", "browser"}, {"url", "a.example"}, {"group_id", "g2"}}), "sort_order"));
  // A terminal takes its place after the browser pages of its group.
  g1.push_back(number(create({{"group_id", "g1"}}), "sort_order"));
  // No group is a group of its own.
  auto none = number(create({{"kind", "browser"}, {"url", "a.example"}, {"sort_order", 7}}), "sort_order");
  // Places count from 0 within a group whatever the kind: three pages take 0, 1 and 2, and the
  // terminal takes 3. The page in g2 starts again at 0.
  EXPECT_EQ(g1, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_EQ(g2, (std::vector<std::int64_t>{0}));
  // The 7 sent by the client is ignored: this is the first session without a group, so it gets 0.
  EXPECT_EQ(none, 0);
}

TEST_F(SessionsTest, BodiesThatDoNotDecodeStoreNothing) {
  // Each body fails in its own way: no value, a cut-off value, the wrong outer shape, a wrong
  // field type, numbers outside 16 unsigned bits (70000 is above 65535, -1 below 0), a bad time,
  // and 2 MiB of blanks that hold no value at all.
  const std::string bodies[] = {"",
                                "{",
                                "[1,2]",
                                R"({"title": 5})",
                                R"({"cols": 70000})",
                                R"({"rows": -1})",
                                R"({"created_at": "yesterday"})",
                                std::string(2 << 20, ' ')};
  for (const auto& b : bodies) {
    auto r = call(http::verb::post, "/api/v1/sessions", b);
    // Only the first 40 characters go into a failure message, since the last body is 2 MiB long.
    EXPECT_EQ(r.status, 400u) << b.substr(0, 40);
    EXPECT_EQ(r.error(), "invalid body") << b.substr(0, 40);
    EXPECT_EQ(r.contentType, "application/json");
  }
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
}

TEST_F(SessionsTest, FailedStartStoresNothing) {
  auto r = post("/api/v1/sessions", {{"work_dir", "/no/such/dir"}});
  EXPECT_EQ(r.status, 500u);
  // rfind with position 0 is a prefix test; the reason that follows the prefix is left open.
  EXPECT_EQ(r.error().rfind("pty start failed: ", 0), 0u) << r.body;
  // A terminal that could not start must leave no row, or the list would show a session that never
  // ran.
  EXPECT_TRUE(store_->ListSessions()->empty());
}

TEST_F(SessionsTest, ListLaysLiveStateOverStoredRecords) {
  auto term = create({{"title", "t"}});
  auto page = create({{"kind", "browser"}, {"url", "example.com"}});
  auto r = get("/api/v1/sessions");
  ASSERT_EQ(r.status, 200u);
  auto list = r.json().as_array();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& v : list) {
    const auto& o = v.as_object();
    // Records are matched by id, so this test does not depend on the order of the list.
    if (text(o, "id") == text(term, "id")) {
      EXPECT_GT(number(o, "pid"), 0);
      EXPECT_NE(text(o, "last_output"), "0001-01-01T00:00:00Z");
    } else {
      // number() gives -1 for a missing key, so 0 also proves that the pid is sent for a page.
      EXPECT_EQ(number(o, "pid"), 0);
      EXPECT_EQ(text(o, "last_output"), "0001-01-01T00:00:00Z");
      EXPECT_FALSE(o.contains("notify"));
    }
  }
}

TEST_F(SessionsTest, EmptyListIsAnArray) {
  auto r = get("/api/v1/sessions");
  EXPECT_EQ(r.status, 200u);
  // Compared as raw text, because a client that loops over the list needs [] and not null; the
  // newline is part of the body.
  EXPECT_EQ(r.body, "[]\n");
}

TEST_F(SessionsTest, GetUnknownIsNotFound) {
  auto r = get("/api/v1/sessions/nope");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.error(), "not found");
}

TEST_F(SessionsTest, UpdateRules) {
  auto term = create({{"title", "old"}, {"description", "d"}, {"notes", "n"}, {"group_id", "g"}});
  const std::string path = "/api/v1/sessions/" + text(term, "id");
  // The cases run in order on one record, so each row expects what the earlier ones left. "new"
  // from the second row stays to the end, and the notes cleared in the fourth stay empty until the
  // fifth writes "again".
  struct Case {
    const char* name;
    json::object body;
    const char* title;
    const char* notes;
    const char* group;
  } cases[] = {
      {"empty title keeps", {{"title", ""}}, "old", "n", "g"},
      {"no notes key keeps notes", {{"title", "new"}}, "new", "n", "g"},
      {"null notes keeps notes", {{"notes", nullptr}}, "new", "n", "g"},
      {"empty notes clears", {{"notes", ""}}, "new", "", "g"},
      {"group moves", {{"group_id", "h"}, {"notes", "again"}}, "new", "again", "h"},
      {"url of a terminal is ignored", {{"url", "ftp://x"}, {"command", "ignored"}}, "new", "again", "h"},
  };
  for (auto& c : cases) {
    auto r = put(path, c.body);
    ASSERT_EQ(r.status, 200u) << c.name << " " << r.body;
    auto stored = store_->GetSession(text(term, "id"));
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->Title, c.title) << c.name;
    EXPECT_EQ(stored->Notes, c.notes) << c.name;
    EXPECT_EQ(stored->GroupID, c.group) << c.name;
    // No case sends a description, so an absent key must leave the stored one alone.
    EXPECT_EQ(stored->Description, "d") << c.name;
    EXPECT_EQ(stored->URL, "") << c.name;
    EXPECT_EQ(text(r.json().as_object(), "title"), c.title) << c.name;
  }
}

TEST_F(SessionsTest, UpdateBrowserURLAndRefusals) {
  auto page = create({{"kind", "browser"}, {"url", "example.com"}});
  const std::string path = "/api/v1/sessions/" + text(page, "id");
  auto ok = put(path, {{"url", " docs.example.org "}});
  ASSERT_EQ(ok.status, 200u);
  EXPECT_EQ(text(ok.json().as_object(), "url"), "https://docs.example.org");

  auto bad = put(path, {{"url", "javascript://alert(1)"}});
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.error(), "a browser session can only open http or https");
  // A refused update must leave the address from the earlier, accepted one.
  EXPECT_EQ(store_->GetSession(text(page, "id"))->URL, "https://docs.example.org");

  EXPECT_EQ(put("/api/v1/sessions/unknown", {{"title", "x"}}).error(), "not found");
  EXPECT_EQ(call(http::verb::put, path, "{").error(), "invalid body");

  // The header marks the request as coming from an agent. No session is called "caller", and the
  // answer is still the 403 about the switch, so the switch is decided before the caller matters.
  auto agent = call(http::verb::put, path, R"({"title":"by agent"})", {{"X-Tolvane-Session", "caller"}});
  EXPECT_EQ(agent.status, 403u);
  EXPECT_EQ(agent.error(), "agent control is off: turn it on under Settings, Experimental");
  EXPECT_NE(store_->GetSession(text(page, "id"))->Title, "by agent");
}

TEST_F(SessionsTest, ReorderIsNotAnUpdateOfASessionNamedReorder) {
  auto a = create({{"kind", "browser"}, {"url", "a.example"}});
  auto b = create({{"kind", "browser"}, {"url", "b.example"}});
  // The fixed path has to win over the one with an id: taken as an id, "reorder" would be an
  // unknown session and give 404. The index in the list becomes the sort order, so b gets 0 and a
  // gets 1, and the unknown id is passed over without failing the request.
  auto r = put("/api/v1/sessions/reorder", {{"ids", json::array{text(b, "id").c_str(), text(a, "id").c_str(), "unknown"}}});
  ASSERT_EQ(r.status, 204u) << r.body;
  EXPECT_EQ(store_->GetSession(text(b, "id"))->SortOrder, 0);
  EXPECT_EQ(store_->GetSession(text(a, "id"))->SortOrder, 1);
  auto list = get("/api/v1/sessions").json().as_array();
  // The list follows the new order: b was created second and now comes first.
  EXPECT_EQ(text(list.at(0).as_object(), "id"), text(b, "id"));

  // A missing, empty, null or mistyped list is refused like broken JSON, not taken as "nothing to
  // do".
  for (const char* body : {"{}", R"({"ids":[]})", R"({"ids":null})", R"({"ids":"x"})", "nope"}) {
    auto bad = call(http::verb::put, "/api/v1/sessions/reorder", body);
    EXPECT_EQ(bad.status, 400u) << body;
    EXPECT_EQ(bad.error(), "invalid body") << body;
  }
}

TEST_F(SessionsTest, SnapshotIsCutAt256KiB) {
  auto page = create({{"kind", "browser"}, {"url", "a.example"}});
  const std::string path = "/api/v1/sessions/" + text(page, "id") + "/snapshot";
  // 200 KiB plus the JSON around it stays below the cut-off.
  const std::string small(200 * 1024, 'x');
  auto ok = put(path, {{"screen", small}});
  ASSERT_EQ(ok.status, 204u) << ok.body;
  EXPECT_EQ(store_->GetSessionSnapshot(text(page, "id")).value(), small);

  // At 300 KiB the cut falls inside the string, so what is left no longer parses. The client gets
  // an error instead of a silently shortened screen.
  auto big = put(path, {{"screen", std::string(300 * 1024, 'y')}});
  EXPECT_EQ(big.status, 400u);
  EXPECT_EQ(big.error(), "invalid body");
  // Padding past the cut-off after a complete value is never read.
  auto padded = call(http::verb::put, path, R"({"screen":"z"})" + std::string(300 * 1024, ' '));
  EXPECT_EQ(padded.status, 204u);
  EXPECT_EQ(store_->GetSessionSnapshot(text(page, "id")).value(), "z");

  auto missing = put("/api/v1/sessions/unknown/snapshot", {{"screen", "x"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.error(), "session not found");
}

TEST_F(SessionsTest, DeleteEndsTheTerminalAndForgetsTheRecord) {
  auto term = create({{"title", "t"}});
  const std::string id = text(term, "id");
  // Taken before the delete, because the manager no longer finds the session afterwards and the
  // test still has to wait for its end.
  auto live = manager_->Get(id);
  ASSERT_TRUE(live);
  auto r = call(http::verb::delete_, "/api/v1/sessions/" + id);
  EXPECT_EQ(r.status, 204u);
  EXPECT_FALSE(manager_->Get(id));
  // The wait is bounded, so a program that does not end fails the test instead of hanging it.
  EXPECT_TRUE(live->Done().waitFor(std::chrono::seconds(5)));
  EXPECT_FALSE(store_->GetSession(id).ok());
  // Deleting is repeatable: an id already deleted and one that never existed both get 204.
  EXPECT_EQ(call(http::verb::delete_, "/api/v1/sessions/" + id).status, 204u);
  EXPECT_EQ(call(http::verb::delete_, "/api/v1/sessions/never-was").status, 204u);

  auto other = create({{"title", "t2"}});
  auto refused = call(http::verb::delete_, "/api/v1/sessions/" + text(other, "id"), "", {{"X-Tolvane-Session", "x"}});
  EXPECT_EQ(refused.status, 403u);
  // The refusal has to come before anything is stopped, so the terminal still runs.
  EXPECT_TRUE(manager_->Get(text(other, "id")));
}

TEST_F(SessionsTest, ResizeDecodesBeforeLookingUpTheSession) {
  auto term = create({{"title", "t"}});
  const std::string path = "/api/v1/sessions/" + text(term, "id") + "/resize";
  // Both the body and the id are bad here; "invalid body" instead of a 404 shows which check comes
  // first.
  EXPECT_EQ(call(http::verb::post, "/api/v1/sessions/unknown/resize", "{").error(), "invalid body");
  auto missing = post("/api/v1/sessions/unknown/resize", {{"cols", 10}, {"rows", 5}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.error(), "session not found");
  // 70000 does not fit 16 bits and must be refused: wrapped around, it would become 4464 columns.
  EXPECT_EQ(post(path, {{"cols", 70000}, {"rows", 5}}).error(), "invalid body");
  ASSERT_EQ(post(path, {{"cols", 132}, {"rows", 43}}).status, 204u);
  EXPECT_EQ(manager_->Get(text(term, "id"))->Size(), std::make_pair(std::uint16_t{132}, std::uint16_t{43}));
}

TEST_F(SessionsTest, InterruptReachesTheForegroundProgram) {
  // The trap is set before "ready" is printed, so once that word shows, the shell can handle the
  // signal. A shell runs its trap only after the foreground command ends, so the signal must also
  // end the sleep: otherwise "got-int" would come after 30 seconds, past the 10 that eventually()
  // waits.
  auto term = create({{"command", "trap 'echo got-int' INT; echo ready; sleep 30; echo after-sleep"}});
  auto live = manager_->Get(text(term, "id"));
  ASSERT_TRUE(live);
  ASSERT_TRUE(eventually([&] { return live->Screen().Visible().find("ready") != std::string::npos; }));
  EXPECT_EQ(call(http::verb::post, "/api/v1/sessions/" + text(term, "id") + "/interrupt").status, 204u);
  // A signal that lands while the shell is still starting sleep can be lost in the new child
  // before it execs; the shell then waits the whole sleep. Repeat it now and then until it shows.
  int polls = 0;
  EXPECT_TRUE(eventually([&] {
    if (live->Screen().Visible().find("got-int") != std::string::npos) return true;
    // With polls 20 ms apart, every 25th is about one repeat each half second.
    if (++polls % 25 == 0) (void)live->Interrupt();
    return false;
  })) << live->Screen().Visible();
  EXPECT_EQ(call(http::verb::post, "/api/v1/sessions/unknown/interrupt").error(), "session not found");
}

TEST_F(SessionsTest, NotifyChecksAndShowsInTheSessionsLiveState) {
  auto term = create({{"title", "t"}});
  auto page = create({{"kind", "browser"}, {"url", "a.example"}});
  const std::string path = "/api/v1/sessions/" + text(term, "id") + "/notify";
  // In the raw strings \t and \n stay JSON escapes, so the decoder makes real blanks of them and
  // the check has to trim before it looks for text. A sound name of 65 characters is one over the
  // limit.
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"blank", R"({"title":"   "})", 400, "title or body is required"},
      {"tabs and newlines", R"({"title":"\t","body":"\n"})", 400, "title or body is required"},
      {"long sound", R"({"title":"t","sound":")" + std::string(65, 's') + "\"}", 400, "sound name is too long"},
      {"bad body", "{", 400, "invalid body"},
      {"title is a number", R"({"title":1})", 400, "invalid body"},
  };
  for (const auto& c : cases) {
    auto r = call(http::verb::post, path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Not running: checked before the body is read.
  auto stopped = call(http::verb::post, "/api/v1/sessions/" + text(page, "id") + "/notify", "{");
  EXPECT_EQ(stopped.status, 404u);
  EXPECT_EQ(stopped.error(), "session not running");

  // 64 characters is the longest sound name accepted, the other side of the 65 refused above.
  auto ok = post(path, {{"title", " Build done "}, {"sound", std::string(64, 's')}});
  ASSERT_EQ(ok.status, 204u) << ok.body;
  auto got = get("/api/v1/sessions/" + text(term, "id")).json().as_object();
  ASSERT_TRUE(got.contains("notify")) << base::toJSON(got);
  const auto& n = got.at("notify").as_object();
  EXPECT_EQ(text(n, "format"), "api");
  // Only asks that the title contains the text, so the blanks sent around it are left open.
  EXPECT_NE(text(n, "title").find("Build done"), std::string::npos);
  EXPECT_EQ(text(n, "sound"), std::string(64, 's'));
}

TEST_F(SessionsTest, StopAllLeavesStoredRecordsWithoutProcesses) {
  auto a = create({{"title", "a"}});
  auto b = create({{"title", "b"}});
  // A pid must be stored before the stop, or the zeros checked below would prove nothing.
  ASSERT_GT(store_->GetSession(text(a, "id"))->PID, 0);
  EXPECT_EQ(call(http::verb::post, "/api/v1/sessions/stop-all").status, 204u);
  EXPECT_FALSE(manager_->Get(text(a, "id")));
  auto list = get("/api/v1/sessions").json().as_array();
  ASSERT_EQ(list.size(), 2u);
  for (const auto& v : list) {
    EXPECT_EQ(text(v.as_object(), "status"), "idle");
    EXPECT_EQ(number(v.as_object(), "pid"), 0);
  }
  // Pid and start time are cleared together, so a later start of the service finds no process of
  // this record to reap.
  EXPECT_EQ(store_->GetSession(text(b, "id"))->PIDStart, 0);
}

TEST_F(SessionsTest, AgentCreateNeedsTheSwitch) {
  // Without the agent header the same kind of request passes: the switch governs agents only.
  auto plain = post("/api/v1/sessions", {{"kind", "browser"}, {"url", "a.example"}});
  EXPECT_EQ(plain.status, 200u);
  auto caller = create({{"title", "caller"}});
  auto refused = call(http::verb::post, "/api/v1/sessions", R"({"kind":"browser","url":"b.example"})",
                      {{"X-Tolvane-Session", text(caller, "id")}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "agent control is off: turn it on under Settings, Experimental");
  // The plain page and the caller make two; the refused create must not add a third.
  EXPECT_EQ(store_->ListSessions()->size(), 2u);
}

TEST_F(SessionsTest, StoreFailuresAreServerErrorsWithTheStoresText) {
  // Closing the store under the handler makes its later calls fail while the manager can still
  // start terminals.
  ASSERT_TRUE(store_->Close().ok());
  auto list = get("/api/v1/sessions");
  EXPECT_EQ(list.status, 500u);
  EXPECT_FALSE(list.error().empty());
  auto made = post("/api/v1/sessions", {{"title", "t"}});
  EXPECT_EQ(made.status, 500u);
  // The start is not what failed, so the error must not carry the start prefix.
  EXPECT_EQ(made.error().find("pty start failed"), std::string::npos) << made.body;
}

}  // namespace
}  // namespace tolvane::api::testing
