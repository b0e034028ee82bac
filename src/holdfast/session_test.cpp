// A host session on its own: before its start, running, finished and closed.
#include "holdfast/session.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "holdfast/host_testing.h"

using namespace tolvane;
using namespace tolvane::holdfast;
using namespace tolvane::holdfast::testing;

namespace {

const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/tmp"};

TEST(Session, BeforeItsStartOperationsHaveNoProcess) {
  auto s = newSession("a", "true", "", 0);
  struct Case {
    const char* name;
    base::Status st;
  } cases[] = {
      {"write", s->write("x")},
      {"resize", s->resize(10, 5)},
      {"interrupt", s->interrupt()},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.st.ok()) << c.name;
    EXPECT_EQ(c.st.error().text(), "session has no running process") << c.name;
    EXPECT_TRUE(c.st.error().is(errNoProcess)) << c.name;
  }
  hostwire::SessionInfo si = s->info();
  EXPECT_EQ(si.PID, 0);
  EXPECT_TRUE(si.Alive);
  EXPECT_EQ(si.Cols, 0);  // a resize without a terminal records nothing
  EXPECT_EQ(si.RingCap, 1048576);
  EXPECT_EQ(si.Seq, 0u);
  EXPECT_EQ(si.FirstSeq, 0u);
  // Closing it only completes the exit signal; it still counts as running.
  s->close();
  EXPECT_TRUE(s->exitCh().fired());
  EXPECT_TRUE(s->running());
}

TEST(Session, ACommandThatExitsLeavesItsOutputAndItsPid) {
  auto s = newSession("b", "printf hello", "", 4096);
  ASSERT_TRUE(s->start(env, 0, 0).ok());
  ASSERT_TRUE(s->exitCh().waitFor(10s));
  ASSERT_TRUE(eventually([&] { return !s->running(); }));
  hostwire::SessionInfo si = s->info();
  EXPECT_FALSE(si.Alive);
  EXPECT_GT(si.PID, 0);
  EXPECT_EQ(si.Command, "printf hello");
  EXPECT_EQ(si.RingCap, 4096);
  EXPECT_EQ(si.BytesRead, 5);
  EXPECT_EQ(s->ring().Tail(), "hello");
  // Its closed terminal refuses, but the size is recorded first.
  EXPECT_FALSE(s->resize(90, 20).ok());
  EXPECT_EQ(s->info().Cols, 90);
  s->close();
  EXPECT_EQ(s->info().PID, 0);
}

TEST(Session, CloseKillsTheProcessAndEndsTheReader) {
  auto s = newSession("c", "sleep 60", "/tmp", 0);
  ASSERT_TRUE(s->start(env, 100, 40).ok());
  hostwire::SessionInfo si = s->info();
  ASSERT_GT(si.PID, 0);
  EXPECT_EQ(si.Cols, 100);
  EXPECT_EQ(si.Rows, 40);
  EXPECT_EQ(si.WorkDir, "/tmp");
  EXPECT_TRUE(s->running());
  s->close();
  // Close waited for the process, so its pid no longer names a live process.
  EXPECT_NE(::kill(static_cast<pid_t>(si.PID), 0), 0);
  EXPECT_TRUE(s->exitCh().fired());
  EXPECT_TRUE(eventually([&] { return !s->running(); }));
  auto st = s->write("x");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(errNoProcess));
}

TEST(Session, AFailedStartKeepsNoProcess) {
  auto s = newSession("d", "true", "/nonexistent/dir", 0);
  base::Status st = s->start(env, 0, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("/nonexistent/dir"), std::string::npos) << st.error().text();
  EXPECT_TRUE(s->write("x").error().is(errNoProcess));
  EXPECT_EQ(s->info().PID, 0);
}

}  // namespace
