/*
 * Checks a terminal session through its public calls: output, input, size, status, its ending,
 * restored history, viewer roles and environment. Tests about process behaviour run short shell
 * commands in a real terminal, while those that count calls or need exact frames adopt a FakePty,
 * and several give the session no terminal at all. Output is observed through a subscriber queue,
 * which must exist before start or adopt when a test needs the first frame. Commands that have to
 * outlive the checks end in a sleep, and the test then kills the session. Where timing matters, a
 * command waits in read until the test types a line.
 */
#include "pty/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "pty/session_testing.h"

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
using testing::collectUntil;
using testing::FakePty;
using testing::joined;

// Real terminals in these tests run /bin/sh; set before any test starts a thread.
const bool shellIsSh = (::setenv("SHELL", "/bin/sh", 1), true);

// The base environment for start, kept small so that results don't depend on the variables of
// whoever runs the tests.
const std::vector<std::string> kBaseEnv{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm", "LANG=C"};

// Starts a command with no overrides and returns the session even if start failed, since EXPECT
// only records the failure. Output printed before the caller subscribes never enters its queue, so
// tests that need all of it subscribe first and call start themselves.
std::shared_ptr<Session> startSh(const std::string& command, std::uint16_t cols = 80, std::uint16_t rows = 24) {
  auto s = newSession("s1", command, "", {});
  auto st = s->start(nullptr, kBaseEnv, cols, rows);
  EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text());
  return s;
}

// Searches the joined text rather than single frames, because a read can end in the middle of the
// wanted string.
auto containsText(const std::string& want) {
  return [want](const std::vector<OutputFrame>& got) { return joined(got).find(want) != std::string::npos; };
}

// Signal 0 delivers nothing and only asks whether the process exists. An exited child that has not
// been reaped still exists, so true also means it was reaped. The pid > 0 test comes first because
// 0 and negative values address process groups.
bool processGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// --- the read loop --------------------------------------------------------------------------------

TEST(Session, OutputReachesTheRingAndASubscriberInOrder) {
  // The 100003 bytes exceed the 65536 one read can take, so at least two frames arrive and their
  // order is really tested. No newline is printed, so the terminal adds no carriage returns and
  // the count stays exact.
  auto s = newSession("s1", "head -c 100000 /dev/zero | tr '\\0' x; printf END", "", {});
  auto q = s->Subscribe();
  ASSERT_TRUE(s->start(nullptr, kBaseEnv, 80, 24).ok());
  auto got = collectUntil(*q, containsText("END"), 10s);
  ASSERT_TRUE(s->Done().waitFor(10s));
  while (auto f = q->tryPop()) got.push_back(*f);

  std::string text = joined(got);
  ASSERT_NE(text.find("END"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), 'x'), 100000);
  // Sequence numbers start at 1 and have no gaps, which is also why Throughput's Seq equals the
  // number of frames below.
  for (std::size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].Seq, i + 1);

  Replay rep = s->ReplayFrom(0);
  EXPECT_TRUE(rep.Complete);
  EXPECT_EQ(joined(rep.Frames), text);
  ASSERT_EQ(rep.Frames.size(), got.size());
  EXPECT_TRUE(rep.Frames.back().Data.sameBuffer(got.back().Data));  // one copy, shared
  pty::Throughput t = s->Throughput();
  EXPECT_EQ(t.BytesRead, static_cast<std::int64_t>(text.size()));
  EXPECT_EQ(t.Seq, got.size());
  EXPECT_EQ(t.RingCap, 1048576u);
  EXPECT_GE(t.Uptime, 0ns);
}

TEST(Session, WriteReachesTheTerminalAndEchoes) {
  auto s = startSh("cat");
  auto q = s->Subscribe();
  auto n = s->Write("hello there\n");
  ASSERT_TRUE(n.ok());
  // Eleven characters and the newline; the count covers all input accepted, including any part
  // still queued.
  EXPECT_EQ(*n, 12u);
  auto got = collectUntil(
      *q,
      [](auto& f) {
        // Holds only at the second occurrence. Stopping at the first could leave just the echo,
        // before cat has answered.
        std::string t = joined(f);
        auto first = t.find("hello there");
        return first != std::string::npos && t.find("hello there", first + 1) != std::string::npos;
      },
      10s);
  // Once as the terminal's echo, once as cat's output.
  std::string t = joined(got);
  auto first = t.find("hello there");
  ASSERT_NE(first, std::string::npos) << t;
  EXPECT_NE(t.find("hello there", first + 1), std::string::npos) << t;
  s->kill();
  EXPECT_FALSE(s->Write("more").ok());
}

TEST(Session, WithoutATerminalWriteFailsAndTheRestDoesNothing) {
  auto s = newSession("s1", "", "", {});
  auto n = s->Write("x");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().text(), "io: read/write on closed pipe");
  EXPECT_TRUE(n.error().is(ErrClosedPipe));
  EXPECT_TRUE(s->Resize(100, 40).ok());
  // The size is remembered even though there is no terminal to receive it.
  EXPECT_EQ(s->Size(), (std::pair<std::uint16_t, std::uint16_t>{100, 40}));
  EXPECT_TRUE(s->Interrupt().ok());
  EXPECT_EQ(s->PID(), 0);
  EXPECT_EQ(s->Status(), "working");  // the detector's first two seconds
}

TEST(Session, FailedStartReturnsTheOpenErrorAndKeepsNoTerminal) {
  // The working directory doesn't exist, so opening the terminal fails and the error names the
  // path.
  auto s = newSession("s1", "true", "/nonexistent/dir/for/tolvane", {});
  auto st = s->start(nullptr, kBaseEnv, 80, 24);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("/nonexistent/dir/for/tolvane"), std::string::npos) << st.error().text();
  EXPECT_EQ(s->PID(), 0);
  EXPECT_FALSE(s->Write("x").ok());
  // A failed start is not an end of the session: the exit signal stays unfired.
  EXPECT_FALSE(s->Done().fired());
}

TEST(Session, ResizeReachesScreenAndTerminalOnlyWhenTheSizeChanges) {
  auto s = newSession("s1", "", "", {});
  auto fake = std::make_shared<FakePty>();
  s->adopt(fake, "", 80, 24);
  EXPECT_TRUE(s->Resize(80, 24).ok());
  // Adopting at 80x24 made that the current size without a resize call on the terminal, so asking
  // for it again sends nothing.
  EXPECT_TRUE(fake->resizes().empty());
  EXPECT_TRUE(s->Resize(100, 30).ok());
  EXPECT_TRUE(s->Resize(100, 30).ok());
  // Two equal requests leave one entry, because the second already matches the current size.
  EXPECT_EQ(fake->resizes(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{100, 30}}));
  EXPECT_EQ(s->Size(), (std::pair<std::uint16_t, std::uint16_t>{100, 30}));
  EXPECT_TRUE(s->Interrupt().ok());
  EXPECT_EQ(fake->interrupts(), 1);
  s->kill();
}

TEST(Session, ResizeChangesTheRealTerminalsSize) {
  // The shell asks for the size only after a line that is typed once the resize is done.
  auto s = newSession("s1", "printf 'started\\n'; read x; stty size; sleep 5", "", {});
  auto q = s->Subscribe();
  ASSERT_TRUE(s->start(nullptr, kBaseEnv, 80, 24).ok());
  collectUntil(*q, containsText("started"), 10s);
  ASSERT_TRUE(s->Resize(132, 43).ok());
  ASSERT_TRUE(s->Write("\n").ok());
  // stty prints rows before columns, so 132 columns by 43 rows reads "43 132".
  auto got = collectUntil(*q, containsText("43 132"), 10s);
  EXPECT_NE(joined(got).find("43 132"), std::string::npos) << joined(got);
  s->kill();
}

// --- status, notifications ---------------------------------------------------------------------------

TEST(Session, StatusGoesFromWorkingToWaitingAtAPrompt) {
  // The prompt comes only after a line typed once "working" has been seen.
  auto s = newSession("s1", "printf 'working...'; read x; printf '\\n$ '; sleep 5", "", {});
  auto q = s->Subscribe();
  ASSERT_TRUE(s->start(nullptr, kBaseEnv, 80, 24).ok());
  collectUntil(*q, containsText("working..."), 10s);
  EXPECT_EQ(s->Status(), "working");
  ASSERT_TRUE(s->Write("\n").ok());
  collectUntil(*q, containsText("$ "), 10s);
  // The status changes with time and raises no signal here, so the test polls it up to a deadline.
  auto deadline = sync::Clock::now() + 5s;
  while (s->Status() != "waiting" && sync::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s->Status(), "waiting");
  s->kill();
  EXPECT_EQ(s->Status(), "dead");
}

TEST(Session, NotificationPrintedByACommandIsRecorded) {
  // The shell's printf turns the octal escapes into ESC and BEL, which open and close the
  // notification sequence.
  auto s = startSh("printf '\\033]777;notify;Title;Body\\007'; sleep 5");
  auto deadline = sync::Clock::now() + 10s;
  while (!s->Notification() && sync::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  auto n = s->Notification();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Format, "777");
  EXPECT_EQ(n->Title, "Title");
  EXPECT_EQ(n->Body, "Body");
  EXPECT_EQ(n->Seq, 1u);

  s->Notify("  Build done ", "all green", "ping");
  n = s->Notification();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->Format, "api");
  // Surrounding blanks are trimmed from the title. Seq goes on from 1 to 2, so printed and API
  // notifications share one count.
  EXPECT_EQ(n->Title, "Build done");
  EXPECT_EQ(n->Sound, "ping");
  EXPECT_EQ(n->Seq, 2u);
  s->kill();
}

// --- the end of a session -------------------------------------------------------------------------

TEST(Session, ExitSignalFiresOnceWhenTheProcessEnds) {
  auto s = newSession("s1", "printf bye", "", {});
  sync::Wakeup wake;
  // The watch is set before start, so even a command that exits at once is seen to signal.
  sync::Watch w(s->Done(), wake);
  ASSERT_TRUE(s->start(nullptr, kBaseEnv, 80, 24).ok());
  int pid = s->PID();
  EXPECT_GT(pid, 0);
  ASSERT_TRUE(s->Done().waitFor(10s));
  EXPECT_TRUE(wake.waitFor(1s));
  EXPECT_EQ(s->Status(), "dead");
  EXPECT_FALSE(s->EndedByShutdown());
  EXPECT_TRUE(processGone(pid));
  // Ending it again changes nothing and raises no second signal.
  s->kill();
  // The wait above used up the first signal; a second one raised by kill would show here.
  EXPECT_FALSE(wake.consume());
  EXPECT_FALSE(s->EndedByShutdown());
  // The history stays.
  EXPECT_NE(joined(s->ReplayFrom(0).Frames).find("bye"), std::string::npos);
}

TEST(Session, KillAndStopForShutdownEndTheProcessAndTellTheCauseApart) {
  struct Case {
    bool shutdown;
  };
  // Both ways of ending are checked without waiting, so the process must be gone when the call
  // returns. Only EndedByShutdown differs.
  for (Case c : {Case{false}, Case{true}}) {
    auto s = startSh("sleep 30");
    int pid = s->PID();
    ASSERT_GT(pid, 0);
    if (c.shutdown) {
      s->stopForShutdown();
    } else {
      s->kill();
    }
    EXPECT_TRUE(s->Done().fired());
    EXPECT_EQ(s->EndedByShutdown(), c.shutdown);
    EXPECT_EQ(s->Status(), "dead");
    EXPECT_TRUE(processGone(pid)) << pid;
  }
}

TEST(Session, DroppingALiveSessionEndsItsTerminal) {
  auto s = startSh("sleep 30");
  int pid = s->PID();
  ASSERT_GT(pid, 0);
  // Drops the test's reference without a kill; the destructor then has to close the terminal and
  // join the read thread before it returns.
  s.reset();
  EXPECT_TRUE(processGone(pid));
}

// --- adopt and restore ----------------------------------------------------------------------------

TEST(Session, AdoptRecordsTheReplayFirstAndThenReadsOn) {
  auto s = newSession("s1", "", "", {});
  auto q = s->Subscribe();
  auto fake = std::make_shared<FakePty>(777);
  s->adopt(fake, "held output\r\n$ ", 120, 40);
  EXPECT_EQ(s->Size(), (std::pair<std::uint16_t, std::uint16_t>{120, 40}));
  EXPECT_EQ(s->PID(), 777);
  fake->feed("live");
  // Waits for two frames rather than for text, since the replay must be a frame of its own,
  // numbered 1, ahead of the live output.
  auto got = collectUntil(
      *q, [](auto& f) { return f.size() >= 2; }, 5s);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Seq, 1u);
  EXPECT_EQ(got[0].Data.str(), "held output\r\n$ ");
  EXPECT_EQ(got[1].Data.str(), "live");
  EXPECT_NE(s->Screen().Visible().find("held output"), std::string::npos);
  // The replay ended at a prompt, but the detector never saw it.
  EXPECT_NE(s->Status(), "waiting");
  s->kill();
  EXPECT_GE(fake->closes(), 1);
}

TEST(Session, RestoreStripsTrailingModesAndFlattensTheAlternateScreen) {
  struct Case {
    std::string snapshot;
    std::string want;  // "" = nothing recorded
  };
  // In the first case both closing switches go, leaving "hello", and a line end is added. A
  // trailing alternate-screen entry is removed, not turned into a line break, so a snapshot of
  // switches alone records nothing. In the third case the cursor-home after the entry is replaced
  // along with it, giving one line break and no stray escape.
  const std::vector<Case> cases{
      {"hello\x1b[?1049h\x1b[?25l", "hello\r\n"},
      {"a\x1b[?1049hb\n", "a\r\nb\n"},
      {"a\x1b[?1049h\x1b[Hb", "a\r\nb\r\n"},
      {"x\x1b[?1047hy\x1b[?47hz", "x\r\ny\r\nz\r\n"},
      {"line\n", "line\n"},
      {"a\x1b[?25lb", "a\x1b[?25lb\r\n"},
      {"x\x1b[h", "x\r\n"},
      {"x\x1b[1;2l\x1b[4h", "x\r\n"},
      {"x[?25l", "x[?25l\r\n"},
      {"", ""},
      {"\x1b[?1049h\x1b[?25l", ""},
      {"\x1b[1;2h", ""},
  };
  for (const Case& c : cases) {
    auto s = newSession("s1", "", "", {});
    auto q = s->Subscribe();
    s->Restore(c.snapshot);
    auto f = q->tryPop();
    if (c.want.empty()) {
      EXPECT_FALSE(f.has_value()) << base::quote(c.snapshot);
      // Nothing was numbered either, so the history stayed empty along with the subscriber's
      // queue.
      EXPECT_EQ(s->Throughput().Seq, 0u);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << base::quote(c.snapshot);
    EXPECT_EQ(f->Data.str(), c.want) << base::quote(c.snapshot);
    EXPECT_EQ(f->Seq, 1u);
    EXPECT_EQ(s->ReplayFrom(0).Frames.size(), 1u);
  }
}

TEST(Session, RestoredTextShowsOnTheScreen) {
  auto s = newSession("s1", "", "", {});
  // The closing alternate-screen entry is stripped before the text reaches the screen, so the
  // saved lines stay in view.
  s->Restore("saved prompt$ ls\r\nfile.txt\r\n\x1b[?1049h");
  EXPECT_NE(s->Screen().Visible().find("file.txt"), std::string::npos);
}

TEST(Session, TrailingModeAt) {
  struct Case {
    std::string s;
    std::size_t want;
  };
  const std::size_t npos = std::string_view::npos;
  // The result is the index of the ESC, 2 after "ab". Digits may be absent, but only one "?" is
  // accepted, directly after the bracket, and the final letter must be h or l.
  for (const Case& c : std::vector<Case>{
           {"ab\x1b[?25l", 2},
           {"\x1b[h", 0},
           {"ab\x1b[12;3h", 2},
           {"ab\x1b[?h", 2},
           {"ab\x1b[??1h", npos},
           {"ab[?25l", npos},
           {"ab\x1b[?25m", npos},
           {"h", npos},
           {"", npos},
       }) {
    EXPECT_EQ(trailingModeAt(c.s), c.want) << base::quote(c.s);
  }
}

// --- viewers ----------------------------------------------------------------------------------------

TEST(Session, PrimaryRoleFollowsClaimsAndReleases) {
  auto s = newSession("s1", "", "", {});
  EXPECT_FALSE(s->HasPrimary());
  EXPECT_EQ(s->ClaimPrimary("A"), "");
  EXPECT_TRUE(s->IsPrimary("A"));
  // A claim takes the role from its holder without asking and returns "A", the viewer that lost
  // it.
  EXPECT_EQ(s->ClaimPrimary("B"), "A");
  EXPECT_FALSE(s->IsPrimary("A"));
  s->ReleasePrimary("A");  // not A's any more: B stays
  EXPECT_TRUE(s->IsPrimary("B"));
  EXPECT_TRUE(s->HasPrimary());
  s->ReleasePrimary("B");
  EXPECT_FALSE(s->HasPrimary());
  EXPECT_FALSE(s->IsPrimary("B"));
}

TEST(Session, ControlMessagesReachEverySubscriberWithoutCopiesOrWaiting) {
  auto s = newSession("s1", "", "", {});
  auto a = s->SubscribeControl(), b = s->SubscribeControl();
  Bytes msg = Bytes::copyOf(R"({"type":"primary_changed","id":"x"})");
  s->BroadcastControl(msg);
  auto ma = a->tryPop(), mb = b->tryPop();
  ASSERT_TRUE(ma && mb);
  EXPECT_TRUE(ma->sameBuffer(msg));
  EXPECT_TRUE(mb->sameBuffer(msg));

  // A full queue misses new messages and keeps the ones it has.
  for (int i = 0; i < 20; i++) s->BroadcastControl(std::to_string(i));
  // Of the 20 messages, 0 to 15 fill the 16 places and 16 to 19 are missed, so "0" is still the
  // oldest.
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(a->tryPop()->str(), "0");

  s->UnsubscribeControl(b);
  // Empties what b received while subscribed; otherwise an old message would be mistaken for
  // "after".
  while (b->tryPop()) {
  }
  s->BroadcastControl("after");
  EXPECT_FALSE(b->tryPop());
  EXPECT_FALSE(b->closed());
}

// --- environment ------------------------------------------------------------------------------------

TEST(Session, MergeEnv) {
  using L = std::vector<std::string>;
  struct Case {
    L base, overrides, want;
  };
  // Overridden entries lose their place: in the third case both A entries go and A=9 comes last.
  // Repeated overrides are all kept. "=x" and "NOEQ" have no key, so they neither replace nor get
  // replaced. A key ends at the first "=", so "A==3" replaces "A=1=2".
  for (const Case& c : std::vector<Case>{
           {{"A=1", "B=2"}, {"B=3", "C=4"}, {"A=1", "B=3", "C=4"}},
           {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
           {{"A=1", "B=2", "A=5"}, {"A=9"}, {"B=2", "A=9"}},
           {{"A=1"}, {"B=1", "B=2"}, {"A=1", "B=1", "B=2"}},
           {{"=x", "NOEQ", "A=1"}, {"=y", "NOEQ", "A=2"}, {"=x", "NOEQ", "=y", "NOEQ", "A=2"}},
           {{"A=1=2"}, {"A==3"}, {"A==3"}},
       }) {
    EXPECT_EQ(mergeEnv(c.base, c.overrides), c.want);
  }
}

TEST(Session, OwnVariablesOverrideTheBaseInTheTerminal) {
  auto s =
      newSession("s1", "echo \"[$TOLVANE_SESSION|$ONLY_BASE|$MINE]\"; sleep 5", "", {"TOLVANE_SESSION=mine", "MINE=yes"});
  auto q = s->Subscribe();
  std::vector<std::string> base = kBaseEnv;
  // Set in both lists with different values, so the output shows which wins; ONLY_BASE and MINE
  // each come from one list and must both get through.
  base.push_back("TOLVANE_SESSION=s1");
  base.push_back("ONLY_BASE=b");
  ASSERT_TRUE(s->start(nullptr, base, 80, 24).ok());
  // The bracket is the last character of the printed line, so the values before it have arrived
  // too.
  auto got = collectUntil(*q, containsText("]"), 10s);
  EXPECT_NE(joined(got).find("[mine|b|yes]"), std::string::npos) << joined(got);
  s->kill();
}

}  // namespace
}  // namespace tolvane::pty
