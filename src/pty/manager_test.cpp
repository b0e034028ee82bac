/*
 * Checks the manager's starts, adoptions, lookups and endings, mostly against a FakeBackend that
 * records the open and kill calls it receives and can be told to fail or to be slow. Two tests set
 * no backend and run real processes, then probe the pid to see that nothing is left. The manager
 * under test gets a fixed base environment, so results do not depend on the account running them.
 * Tests of concurrent starts give each thread its own result slot and read the slots only after
 * joining.
 */
#include "pty/manager.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "pty/session_testing.h"

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;

// Initialised before main runs the tests, so SHELL is already set when they create managers and
// threads. The comma expression only serves to give the constant a value.
const bool shellIsSh = (::setenv("SHELL", "/bin/sh", 1), true);

// A manager whose base environment is fixed, so no login shell runs.
std::unique_ptr<Manager> testManager() {
  return std::make_unique<Manager>([] {
    // BASE_ONLY shows that base entries get through, while the stale TOLVANE_URL must be replaced
    // once an endpoint is set.
    return EnvList{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm", "BASE_ONLY=1", "TOLVANE_URL=stale"};
  });
}

bool has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}
// Matches the key only at the start of an entry and together with its "=", so a longer name with
// the same prefix is not counted. A count of 1 shows that a layer replaced an entry instead of
// adding a duplicate.
int countKey(const std::vector<std::string>& env, const std::string& key) {
  return static_cast<int>(
      std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(key + "=", 0) == 0; }));
}

// Captures log lines for the scope of a test.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object and may be called from other threads, hence the lock
    // here and the reset in the destructor.
    base::setLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::setLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Manager, CreateOpensThroughTheBackendWithTheLayeredEnvironment) {
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  m->SetBackend(b);
  EXPECT_EQ(m->Backend(), b);

  // Before the listener is bound no service variables are added.
  auto early = m->Create("id0", "", "", {}, 80, 24);
  ASSERT_TRUE(early.ok());
  // The id was known, yet even TOLVANE_SESSION is left out while there is no URL to go with it.
  EXPECT_EQ(countKey(b->openCalls().at(0).cfg.Env, "TOLVANE_SESSION"), 0);

  m->SetEndpoint("http://127.0.0.1:4321", "tok");
  // TOLVANE_SESSION=mine deliberately collides with the id1 value the service would add.
  auto s = m->Create("id1", "htop", "/tmp", {"TOLVANE_SESSION=mine", "OWN=1"}, 120, 40);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto calls = b->openCalls();
  ASSERT_EQ(calls.size(), 2u);
  const auto& c = calls[1];
  EXPECT_EQ(c.id, "id1");
  EXPECT_EQ(c.cfg.Command, "htop");
  EXPECT_EQ(c.cfg.WorkDir, "/tmp");
  EXPECT_EQ(c.cfg.Cols, 120);
  EXPECT_EQ(c.cfg.Rows, 40);
  const auto& env = c.cfg.Env;
  EXPECT_TRUE(has(env, "BASE_ONLY=1"));
  EXPECT_TRUE(has(env, "TOLVANE_URL=http://127.0.0.1:4321"));  // service variables over the base
  EXPECT_TRUE(has(env, "TOLVANE_TOKEN=tok"));
  EXPECT_TRUE(has(env, "TOLVANE_SESSION=mine"));  // the session's own over both
  EXPECT_TRUE(has(env, "OWN=1"));
  EXPECT_EQ(countKey(env, "TOLVANE_SESSION"), 1);
  EXPECT_EQ(countKey(env, "TOLVANE_URL"), 1);
  EXPECT_EQ(countKey(env, "TOLVANE_ENDPOINT"), 0);  // the endpoint file was not written yet

  m->SetEndpointFile("/tmp/endpoint.json");
  ASSERT_TRUE(m->Create("id2", "", "", {}, 80, 24).ok());
  EXPECT_TRUE(has(b->openCalls().at(2).cfg.Env, "TOLVANE_ENDPOINT=/tmp/endpoint.json"));
  EXPECT_TRUE(has(b->openCalls().at(2).cfg.Env, "TOLVANE_SESSION=id2"));

  EXPECT_EQ(m->Get("id1"), s.value());
  EXPECT_EQ(s.value()->Size(), (std::pair<std::uint16_t, std::uint16_t>{120, 40}));
  EXPECT_EQ(m->Get("nope"), nullptr);
  m->StopEverything();
}

TEST(Manager, FailedCreateKeepsNothing) {
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  // This is an ordinary failure, not the one that makes the manager fall back, so no local
  // terminal may be started in its place.
  b->openError = "host said no";
  m->SetBackend(b);
  auto s = m->Create("id1", "", "", {}, 80, 24);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "start session: host said no");
  EXPECT_EQ(m->Get("id1"), nullptr);
}

TEST(Manager, DestroyEndsTheSessionAndTellsTheBackendOnlyForLiveIds) {
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  m->SetBackend(b);
  auto s = m->Create("id1", "", "", {}, 80, 24);
  ASSERT_TRUE(s.ok());

  m->Destroy("unknown");
  EXPECT_TRUE(b->killCalls().empty());

  m->Destroy("id1");
  EXPECT_TRUE(s.value()->Done().fired());
  // Tells Destroy's ending apart from the one made by DestroyAll and StopEverything, which sets
  // this flag.
  EXPECT_FALSE(s.value()->EndedByShutdown());
  EXPECT_EQ(b->killCalls(), (std::vector<std::string>{"id1"}));
  // At least one close is required; how often the session closes its terminal is left open.
  EXPECT_GE(b->ptyOf("id1")->closes(), 1);
  EXPECT_EQ(m->Get("id1"), nullptr);

  m->Destroy("id1");  // gone: the backend is not asked again
  EXPECT_EQ(b->killCalls().size(), 1u);
}

TEST(Manager, BackendKillFailuresAreLoggedAndTheSessionIsGoneAnyway) {
  // Declared first so that it is destroyed last and still captures lines logged while the manager
  // goes away.
  LogCapture log;
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  b->killError = "host unreachable";
  m->SetBackend(b);
  ASSERT_TRUE(m->Create("a", "", "", {}, 80, 24).ok());
  ASSERT_TRUE(m->Create("b", "", "", {}, 80, 24).ok());
  // One session ends through each path, since Destroy and StopEverything log a failed backend kill
  // with different words.
  m->Destroy("a");
  m->StopEverything();
  EXPECT_EQ(m->Get("a"), nullptr);
  EXPECT_EQ(m->Get("b"), nullptr);
  auto lines = log.lines();
  EXPECT_TRUE(has(lines, "pty: telling the backend to forget a: host unreachable"));
  EXPECT_TRUE(has(lines, "pty: stopping b in the backend: host unreachable"));
}

TEST(Manager, DestroyAllStopsEverySessionButLeavesTheBackendsTerminals) {
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  m->SetBackend(b);
  std::vector<std::shared_ptr<Session>> sessions;
  for (std::string id : {"a", "b", "c"}) sessions.push_back(m->Create(id, "", "", {}, 80, 24).value());
  m->DestroyAll();
  for (auto& s : sessions) {
    EXPECT_TRUE(s->Done().fired());
    EXPECT_TRUE(s->EndedByShutdown());
    EXPECT_EQ(m->Get(s->ID), nullptr);
  }
  // No kill may reach the backend, or there would be no terminals left for the next start to
  // adopt.
  EXPECT_TRUE(b->killCalls().empty());
}

TEST(Manager, StopEverythingEmptiesTheMapFirstThenKillsInTheBackend) {
  std::atomic<int> listedDuringStop{0}, closesSeen{0};  // outlive the sessions' read threads
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  m->SetBackend(b);
  std::vector<std::shared_ptr<Session>> sessions;
  for (std::string id : {"a", "b"}) sessions.push_back(m->Create(id, "", "", {}, 80, 24).value());

  // While a session's terminal is being closed, lookups must already find nothing (and must not
  // wait for the stopping).
  for (std::string id : {"a", "b"}) {
    // The hook runs in the middle of the stopping. If StopEverything held mu_ at that point, these
    // lookups would wait on a lock that is not released until the stops are done.
    b->ptyOf(id)->onClose([&] {
      closesSeen++;
      if (m->Get("a") || m->Get("b")) listedDuringStop++;
    });
  }
  m->StopEverything();
  // The hooks refer to m and to local counters, so they are removed before teardown can close the
  // terminals again.
  for (std::string id : {"a", "b"}) b->ptyOf(id)->onClose({});
  // Two sessions with at least one close each; without this check the zero below could simply mean
  // that the hooks never ran.
  EXPECT_GE(closesSeen.load(), 2);
  EXPECT_EQ(listedDuringStop.load(), 0);
  for (auto& s : sessions) {
    EXPECT_TRUE(s->EndedByShutdown());
    EXPECT_EQ(m->Get(s->ID), nullptr);
  }
  auto killed = b->killCalls();
  // Sorted so that the check does not depend on the order of the kills.
  std::sort(killed.begin(), killed.end());
  EXPECT_EQ(killed, (std::vector<std::string>{"a", "b"}));
}

TEST(Manager, AdoptTakesOverTheBackendsTerminal) {
  auto m = testManager();
  // With no backend set, Adopt must fail outright; unlike Create it has no local terminal to fall
  // back to.
  auto none = m->Adopt("x1", "", "", {}, 80, 24);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "adopt x1: no backend");
  EXPECT_EQ(m->Get("x1"), nullptr);

  auto b = std::make_shared<FakeBackend>();
  m->SetBackend(b);
  b->adoptError = "no such session: x1";
  auto bad = m->Adopt("x1", "", "", {}, 80, 24);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "adopt x1: no such session: x1");
  EXPECT_EQ(m->Get("x1"), nullptr);

  b->adoptError.reset();
  b->adoptReplay = "earlier output\r\n";
  // False is the value to test with a partial history: it must come through to the caller
  // unchanged.
  b->adoptComplete = false;
  auto ok = m->Adopt("x1", "vim", "/tmp", {"A=1"}, 100, 30);
  ASSERT_TRUE(ok.ok());
  EXPECT_FALSE(ok->complete);
  auto s = ok->session;
  EXPECT_EQ(m->Get("x1"), s);
  EXPECT_EQ(s->Command, "vim");
  EXPECT_EQ(s->Size(), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));
  auto rep = s->ReplayFrom(0);
  // The replayed text is readable from offset 0 as a single frame, just like output the session
  // had received itself.
  ASSERT_EQ(rep.Frames.size(), 1u);
  EXPECT_EQ(rep.Frames[0].Data.str(), "earlier output\r\n");
  EXPECT_TRUE(b->openCalls().empty());  // the process already runs: nothing is opened
  m->StopEverything();
}

TEST(Manager, WithoutABackendTerminalsRunHereAndDestroyKillsThem) {
  auto m = testManager();
  auto s = m->Create("local1", "sleep 30", "", {}, 80, 24);
  ASSERT_TRUE(s.ok()) << s.error().text();
  int pid = s.value()->PID();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing and only reports whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  m->Destroy("local1");
  EXPECT_TRUE(s.value()->Done().fired());
  // A zombie would still answer signal 0, so failure here means the child was not just killed but
  // also reaped by the time Destroy returned.
  EXPECT_NE(::kill(pid, 0), 0);

  auto bad = m->Create("local2", "true", "/nonexistent/tolvane/dir", {}, 80, 24);
  ASSERT_FALSE(bad.ok());
  // Only the prefix is compared, which leaves the wording of the underlying cause open.
  EXPECT_EQ(bad.error().text().rfind("start session: ", 0), 0u) << bad.error().text();
  EXPECT_EQ(m->Get("local2"), nullptr);
}

// Two callers race to start a terminal for the same id (two views of a stored session attaching
// at once). Exactly one terminal may be opened, and both callers must get that session.
TEST(Manager, CreateIfAbsentStartsAtMostOneTerminalPerId) {
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  // The delay makes it likely that the second caller arrives during the first start. The checks
  // hold either way, because a late caller finds the session listed.
  b->setOpen(200ms, std::nullopt);
  m->SetBackend(b);

  // Each slot starts as an error, so a caller that never stored its result would fail the ok()
  // checks. The threads write to different elements and need no lock.
  std::vector<base::Result<CreateResult>> results(2, base::Error("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; i++) {
    // The index is captured by value because the loop changes i while the threads run.
    callers.emplace_back([&, i] { results[i] = m->CreateIfAbsent("same", "", "", {}, 80, 24); });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(results[0].ok() && results[1].ok());
  EXPECT_EQ(b->openCalls().size(), 1u);
  EXPECT_EQ(results[0]->session, results[1]->session);
  // Two differing flags mean exactly one caller started the terminal and the other was handed it.
  EXPECT_NE(results[0]->created, results[1]->created);
  EXPECT_EQ(m->Get("same"), results[0]->session);

  // Once listed, later calls return it without opening anything.
  auto again = m->CreateIfAbsent("same", "", "", {}, 80, 24);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->created);
  EXPECT_EQ(b->openCalls().size(), 1u);
  m->StopEverything();
}

TEST(Manager, CreateIfAbsentReportsAFailedStartToEveryWaiterAndRetriesLater) {
  auto m = testManager();
  auto b = std::make_shared<FakeBackend>();
  // The second caller must come while the first start is still under way: both callers set off
  // together, well inside the time the start takes.
  b->setOpen(1000ms, "cannot start");
  m->SetBackend(b);

  std::vector<base::Result<CreateResult>> results(2, base::Error("not run"));
  std::vector<std::thread> callers;
  std::latch together(2);
  for (int i = 0; i < 2; i++) {
    callers.emplace_back([&, i] {
      // Neither thread goes on until both have arrived. A caller that came after the failure would
      // rightly start again, and the count of one open call below would not hold.
      together.arrive_and_wait();
      results[i] = m->CreateIfAbsent("same", "", "", {}, 80, 24);
    });
  }
  for (auto& t : callers) t.join();
  for (auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "start session: cannot start");
  }
  // One open call for two errors shows that the waiter received the first caller's failure and did
  // not try for itself.
  EXPECT_EQ(b->openCalls().size(), 1u);
  EXPECT_EQ(m->Get("same"), nullptr);

  b->setOpen(0ms, std::nullopt);
  auto later = m->CreateIfAbsent("same", "", "", {}, 80, 24);
  ASSERT_TRUE(later.ok());
  // A fresh start shows that the failed one left no pending record behind; the open count goes
  // from 1 to 2.
  EXPECT_TRUE(later->created);
  EXPECT_EQ(b->openCalls().size(), 2u);
  m->StopEverything();
}

TEST(Manager, CreateIfAbsentWithRealTerminalsLeavesNoSecondProcess) {
  auto m = testManager();
  // More than two callers, so several of them can wait on the same start and all must be woken.
  constexpr int kCallers = 4;
  std::vector<base::Result<CreateResult>> results(kCallers, base::Error("not run"));
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; i++) {
    callers.emplace_back([&, i] { results[i] = m->CreateIfAbsent("real", "sleep 30", "", {}, 80, 24); });
  }
  for (auto& t : callers) t.join();
  int created = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    created += r->created ? 1 : 0;
    EXPECT_EQ(r->session, results[0]->session);
  }
  // Together with the shared session pointer above, this shows that one call started the process
  // and the other three were given it.
  EXPECT_EQ(created, 1);
  int pid = results[0]->session->PID();
  m->StopEverything();
  // As the session is the only one, a pid that no longer exists means no process of this test is
  // left.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(Manager, ParseEnvVars) {
  struct Case {
    std::string raw;
    std::vector<std::string> want;
  };
  // In the third case the blank lines vanish, the padding around "A=1" is trimmed, and "B = 2"
  // keeps its inner spaces. "not a setting" is dropped for lack of "=", while "=x" with its empty
  // key and "C=" with its empty value stay. The fourth case loses each "\r" to the same trimming,
  // and in the last one the second "=" stays part of the value.
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"A=1\nB=2", {"A=1", "B=2"}},
           {"\n  A=1  \n\n\tB = 2\t\nnot a setting\n=x\nC=", {"A=1", "B = 2", "=x", "C="}},
           {"A=1\r\nB=2\r\n", {"A=1", "B=2"}},
           {"   \n \n", {}},
           {"PATH=/a:/b=c", {"PATH=/a:/b=c"}},
       }) {
    EXPECT_EQ(ParseEnvVars(c.raw), c.want) << base::quote(c.raw);
  }
}

}  // namespace
}  // namespace tolvane::pty
