/*
 * Runs real child processes and checks what the start time lookup, the leftover check, the reaping
 * and the containment line say about them. The tests get their children from `start`, end them
 * with SIGKILL and collect them with `waitChild` or `reapWithin`. The fixture turns the test
 * process into a subreaper, so a grandchild whose parent dies is handed to it, and teardown fails
 * a test that leaves a child uncollected. Log output is checked through a sink that is swapped in
 * for the length of one scope.
 */
#include "pty/procid.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "pty/localpty_spawn.h"
#include "pty/localpty_testing.h"

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::int64_t nowMicros() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // The cast comes before the multiplication so that the product is 64 bits wide whatever the
  // width of time_t. 5 s and 7 us give 5000007.
  return static_cast<std::int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Starts `argv` with no input or output, optionally as a new session and group leader.
pid_t start(std::vector<std::string> argv, bool newSession) {
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  SpawnSpec spec;
  // Copied before `argv` is moved from on the next line.
  spec.path = argv.front();
  spec.argv = std::move(argv);
  // The shell started below needs this PATH to find `sleep`.
  spec.env = {"PATH=/usr/bin:/bin"};
  spec.stdinFd = spec.stdoutFd = spec.stderrFd = devNull;
  spec.newSession = newSession;
  auto pid = spawnChild(spec);
  ::close(devNull);
  // A failed spawn is recorded without ending the test, and the caller gets -1.
  EXPECT_TRUE(pid.ok()) << (pid.ok() ? "" : pid.error().text());
  return pid.ok() ? *pid : -1;
}

// Captures log lines for the scope.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, which is why the destructor takes it out before the
    // members go.
    base::setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { base::setLogSink({}); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ProcIDTest : public ::testing::Test {
 protected:
  // Done once, before the first test, because a process is handed only those orphans that appear
  // while it is a subreaper.
  static void SetUpTestSuite() { becomeSubreaper(); }
  void TearDown() override { EXPECT_TRUE(reapLeftovers().empty()) << "a child outlived the test"; }
};

TEST_F(ProcIDTest, StartTimeIsStableWhileTheProcessLivesAndFailsAfterIt) {
  const std::int64_t before = nowMicros();
  pid_t pid = start({"/bin/sleep", "30"}, false);
  // Leaves the test on a failed spawn, whose -1 would make the `kill` below address every process
  // this user may signal.
  ASSERT_GT(pid, 0);
  auto first = StartTime(pid);
  ASSERT_TRUE(first.has_value());
  // Boot time has whole-second resolution, so the value is within about a second of the truth.
  EXPECT_NEAR(static_cast<double>(*first), static_cast<double>(before), 2e6);
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(5ms);
    // Compares optionals, so a lookup that fails fails the test as well as one that drifts.
    EXPECT_EQ(StartTime(pid), first);
  }
  auto self = StartTime(::getpid());
  ASSERT_TRUE(self.has_value());
  // A parent starts no later than its child. Equality is allowed because both starts can fall in
  // the same clock tick.
  EXPECT_LE(*self, *first);

  ::kill(pid, SIGKILL);
  waitChild(pid);
  // The child has to be collected first: a killed but uncollected process still has its entry in
  // /proc.
  EXPECT_FALSE(StartTime(pid).has_value());
  EXPECT_FALSE(StartTime(0).has_value());
  EXPECT_FALSE(StartTime(-1).has_value());
}

TEST_F(ProcIDTest, StartTimeCopesWithAwkwardProcessNames) {
  // The command name shows in parentheses in the kernel's status line; one with spaces and
  // parentheses of its own must not shift the fields.
  TempDir dir;
  // A parser that stops at the first closing parenthesis would take `b` for the process state. The
  // name has ten characters, within the fifteen Linux keeps.
  std::string odd = dir.path() + "/a) b (c) d";
  ASSERT_EQ(::symlink("/bin/sleep", odd.c_str()), 0);
  const std::int64_t before = nowMicros();
  pid_t pid = start({odd, "30"}, false);
  ASSERT_GT(pid, 0);
  auto t = StartTime(pid);
  ::kill(pid, SIGKILL);
  waitChild(pid);
  // Asserted only once the child is collected, since a failed assertion leaves the test at once
  // and would leave the child behind.
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(static_cast<double>(*t), static_cast<double>(before), 2e6);
}

TEST_F(ProcIDTest, LooksLikeOursOnlyForGroupLeaders) {
  pid_t leader = start({"/bin/sleep", "30"}, true);
  // Without a new session the child stays in the process group of the test.
  pid_t member = start({"/bin/sleep", "30"}, false);
  auto yes = looksLikeOurs(leader);
  EXPECT_TRUE(yes.ok);
  EXPECT_EQ(yes.reason, "");
  auto no = looksLikeOurs(member);
  EXPECT_FALSE(no.ok);
  EXPECT_EQ(no.reason, "is not its own process group leader");
  for (pid_t p : {leader, member}) {
    ::kill(p, SIGKILL);
    waitChild(p);
  }
  EXPECT_FALSE(looksLikeOurs(leader).ok);
}

TEST_F(ProcIDTest, ReapKillsOnlyProvenLeftovers) {
  // gone: a process that has exited since it was recorded.
  pid_t gone = start({"/bin/sleep", "30"}, true);
  // The fallback is 1 rather than 0, because 0 is how the table below records a missing start
  // time.
  const std::int64_t goneStart = StartTime(gone).value_or(1);
  ::kill(gone, SIGKILL);
  waitChild(gone);

  pid_t reused = start({"/bin/sleep", "30"}, true);   // recorded with another start time
  pid_t member = start({"/bin/sleep", "30"}, false);  // right start time, not a group leader
  pid_t noStart = start({"/bin/sleep", "30"}, true);  // recorded without a start time
  // The leftover: a group leader with a child of its own in its group.
  pid_t leftover = start({"/bin/sh", "-c", "sleep 30 & wait"}, true);
  // The shell needs a moment to fork its `sleep`, so the kernel's list of its children is polled
  // until it is not empty.
  ASSERT_TRUE(eventually(
      [&] {
        return readFile("/proc/" + std::to_string(leftover) + "/task/" + std::to_string(leftover) + "/children") != "";
      },
      5s));
  // `stoi` stops at the space after the first number, so the raw text of the list can be passed to
  // it.
  const pid_t grandchild =
      std::stoi(readFile("/proc/" + std::to_string(leftover) + "/task/" + std::to_string(leftover) + "/children"));

  // One record per reason to refuse, and the real leftover last. The start time of `s-reused` is
  // off by a single microsecond, which must be enough to refuse it. The pids 0 and -7 matter
  // because `kill` would read them as process groups: the caller's own, and group 7.
  std::vector<SessionProcess> recorded{
      {"s-gone", gone, goneStart},
      {"s-reused", reused, StartTime(reused).value() + 1},
      {"s-member", member, StartTime(member).value()},
      {"s-nostart", noStart, 0},
      {"s-nopid", 0, 12345},
      {"s-negative", -7, 12345},
      {"s-init", 1, StartTime(1).value_or(1)},
      {"s-leftover", leftover, StartTime(leftover).value()},
  };
  LogCapture log;
  auto killed = Reap(recorded);

  EXPECT_EQ(killed, std::vector<std::string>{"s-leftover"});
  // The match is exact, so the records for the exited process, the missing start time and the pids
  // 0, -7 and 1 must be passed over without a log line.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             base::sprintf("reap: pid %d belongs to another process now, leaving it alone", reused),
                             base::sprintf("reap: pid %d is not its own process group leader, leaving it alone", member),
                             base::sprintf("reap: killed pid %d left by a previous run (session s-leftover)", leftover),
                         }));

  // Both are children of this process by now, so their wait status shows what ended them. Had only
  // the shell been killed, the grandchild would sleep on and the wait for it would run out.
  auto status = reapWithin(leftover, 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  auto childStatus = reapWithin(grandchild, 5s);  // killed with the group, then handed to us
  ASSERT_TRUE(childStatus.has_value());
  EXPECT_TRUE(WIFSIGNALED(*childStatus) && WTERMSIG(*childStatus) == SIGKILL);

  for (pid_t p : {reused, member, noStart}) {
    EXPECT_TRUE(processExists(p)) << "pid " << p << " must be left alone";
    int st;
    // With WNOHANG a result of 0 means the child has not exited. One that was killed but not
    // collected would return its pid here.
    EXPECT_EQ(::waitpid(p, &st, WNOHANG), 0) << "pid " << p << " must still run";
    ::kill(p, SIGKILL);
    waitChild(p);
  }
}

TEST_F(ProcIDTest, ContainmentDescribesThisProcess) {
  const pid_t pid = ::getpid();
  std::string want =
      base::sprintf("pid %d, ppid %d, process group %d, session %d", pid, ::getppid(), ::getpgid(0), ::getsid(0));
  // Whether the test process leads a session depends on how it was launched, so the expected text
  // follows what the kernel says.
  if (::getsid(0) == pid) want += " (session leader)";
  EXPECT_EQ(Containment(), want);

  // A process that leads its own session says so.
  pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    // The child compares the line itself and answers through its exit code, since a failed
    // expectation in a forked process would not reach the parent's test result.
    std::string line = Containment();
    std::string expect = "pid " + std::to_string(::getpid()) + ", ppid ";
    bool ok = base::startsWith(line, expect) && base::endsWith(line, " (session leader)");
    ::_exit(ok ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = waitChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tolvane::pty
