/*
 * Checks how a terminal's environment is built up from lists. The pure list functions run over
 * tables of inputs and expected lists, scripts play the user's login shell for the functions that
 * start a process, and the last test sends the process's own environment through the whole chain
 * behind an envSource. Lists are mostly compared whole, so the order of entries counts as much as
 * their content.
 */
#include "pty/env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>

#include "pty/localpty_testing.h"

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class EnvTest : public ::testing::Test {
 protected:
  // A process can wait only for its own children, so orphans left by a finished shell must be
  // handed to this process before the tests can reap them.
  static void SetUpTestSuite() { becomeSubreaper(); }
  // Runs after each test body, so a test that leaves a process running on purpose has to reap it
  // first.
  void TearDown() override { EXPECT_TRUE(reapLeftovers().empty()) << "a child outlived the test"; }
  TempDir dir_;
};

// In the second case PATH moves to the front, LANG and HOME are skipped because the base has those
// keys, and ALPHA and ZED follow sorted. An entry without "=" is kept when it comes from the base
// ("junk") but dropped when it comes from the login shell ("noequals").
TEST_F(EnvTest, MergeLoginEnv) {
  struct Case {
    const char* name;
    EnvList base, resolved, want;
  } cases[] = {
      {"nothing resolved keeps the base", {"PATH=/svc", "A=1", "junk"}, {}, {"PATH=/svc", "A=1", "junk"}},
      {"login PATH first, service values win, login-only sorted after",
       {"HOME=/h", "PATH=/svc", "LANG=C", "junk"},
       {"ZED=z", "LANG=en_US.UTF-8", "PATH=/login:/svc", "ALPHA=a", "noequals", "HOME=/elsewhere"},
       {"PATH=/login:/svc", "HOME=/h", "LANG=C", "junk", "ALPHA=a", "ZED=z"}},
      {"base without PATH still gets the login one", {"A=1"}, {"PATH=/login", "A=2"}, {"PATH=/login", "A=1"}},
      {"no PATH from the login shell keeps the service one", {"PATH=/svc", "A=1"}, {"B=2"}, {"PATH=/svc", "A=1", "B=2"}},
      {"values with line feeds and equals signs survive",
       {"A=1"},
       {"M=line1\nline2", "E=x=y"},
       {"A=1", "E=x=y", "M=line1\nline2"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(mergeLoginEnv(tc.base, tc.resolved), tc.want) << tc.name;
  }
}

// Missing defaults come in key order (COLORTERM, FORCE_HYPERLINK, TERM), then the forced values. A
// forced key loses its old place in the list and reappears at the end, while a default that the
// base already sets stays where it was.
TEST_F(EnvTest, TerminalEnv) {
  struct Case {
    const char* name;
    EnvList base;
    std::string version;
    EnvList want;
  } cases[] = {
      {"defaults and forced values are added",
       {"HOME=/h", "junk"},
       "1.2.3",
       {"HOME=/h", "junk", "COLORTERM=truecolor", "FORCE_HYPERLINK=1", "TERM=xterm-256color", "TERM_PROGRAM=tolvane",
        "TERM_PROGRAM_VERSION=1.2.3"}},
      {"the service's TERM stays, its TERM_PROGRAM is replaced",
       {"TERM=dumb", "TERM_PROGRAM=iTerm.app", "TERM_PROGRAM_VERSION=3.4", "A=1"},
       "0.9",
       {"TERM=dumb", "A=1", "COLORTERM=truecolor", "FORCE_HYPERLINK=1", "TERM_PROGRAM=tolvane", "TERM_PROGRAM_VERSION=0.9"}},
      {"without a version the service's TERM_PROGRAM_VERSION survives",
       {"TERM_PROGRAM_VERSION=3.4", "COLORTERM=24bit", "FORCE_HYPERLINK=0"},
       "",
       {"TERM_PROGRAM_VERSION=3.4", "COLORTERM=24bit", "FORCE_HYPERLINK=0", "TERM=xterm-256color", "TERM_PROGRAM=tolvane"}},
      {"an empty TERM still counts as set",
       {"TERM="},
       "",
       {"TERM=", "COLORTERM=truecolor", "FORCE_HYPERLINK=1", "TERM_PROGRAM=tolvane"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(terminalEnv(tc.base, tc.version), tc.want) << tc.name;
  }
}

TEST_F(EnvTest, EnvValueAndSessionEnv) {
  EnvList env{"A=1", "AB=2", "A=3", "noequals", "E="};
  // The first match wins, so "A=3" is never reached.
  EXPECT_EQ(envValue(env, "A"), "1");
  EXPECT_EQ(envValue(env, "AB"), "2");
  EXPECT_EQ(envValue(env, "E"), "");
  // An entry without "=", an empty value and an absent key all give "", so a caller cannot tell
  // them apart.
  EXPECT_EQ(envValue(env, "noequals"), "");
  EXPECT_EQ(envValue(env, "B"), "");

  EXPECT_EQ(sessionEnv("sid", "", "tok", "/e.json"), EnvList{}) << "before the listener is bound";
  EXPECT_EQ(sessionEnv("sid", "http://127.0.0.1:4321", "tok", ""),
            (EnvList{"TOLVANE_SESSION=sid", "TOLVANE_URL=http://127.0.0.1:4321", "TOLVANE_TOKEN=tok"}));
  EXPECT_EQ(sessionEnv("sid", "http://127.0.0.1:4321", "tok", "/data/endpoint.json"),
            (EnvList{"TOLVANE_SESSION=sid", "TOLVANE_URL=http://127.0.0.1:4321", "TOLVANE_TOKEN=tok",
                     "TOLVANE_ENDPOINT=/data/endpoint.json"}));
}

// A stand-in login shell: checks its arguments, prints a greeting (with something that looks
// like a variable) before running the real command, and changes its environment first.
const char* kFakeLoginShell = R"(#!/bin/sh
[ "$1 $2 $3" = "-l -i -c" ] || exit 3
echo "Welcome! FAKE=1"
printf 'EARLY=before-marker\0'
echo "noise on stderr" >&2
export PATH="/login/bin:$PATH" SERVICE_VAR=login-value AAA_LOGIN=1 FROM_LOGIN="multi
line"
/bin/sh -c "$4"
status=$?
echo "LATE=after-env"
exit $status
)";

TEST_F(EnvTest, LoginEnvironmentFromTheUsersShell) {
  const std::string shell = dir_.script("login.sh", kFakeLoginShell);
  const EnvList base{"SHELL=" + shell, "PATH=/usr/bin:/bin", "PWD=/service/pwd", "SERVICE_VAR=service-value"};

  EnvList read = readLoginEnv(base);
  // The script expands $PATH from the base it was started with, hence the base's directories after
  // its own.
  EXPECT_EQ(envValue(read, "PATH"), "/login/bin:/usr/bin:/bin");
  EXPECT_EQ(envValue(read, "FROM_LOGIN"), "multi\nline");
  EXPECT_EQ(envValue(read, "FAKE"), "") << "the greeting is not part of the environment";
  // EARLY ends in a NUL and would parse as an entry of its own; it is missing only because
  // everything up to the marker is cut off.
  EXPECT_EQ(envValue(read, "EARLY"), "");
  // What follows the last NUL is a piece like any other.
  EXPECT_EQ(read.back(), "LATE=after-env\n");

  // SERVICE_VAR keeps the service's value although the script exported another one. LATE is not a
  // base key, so it sorts in with the login-only variables, line feed included.
  EXPECT_EQ(loginEnv(base),
            (EnvList{"PATH=/login/bin:/usr/bin:/bin", "SHELL=" + shell, "PWD=/service/pwd", "SERVICE_VAR=service-value",
                     "AAA_LOGIN=1", "FROM_LOGIN=multi\nline", "LATE=after-env\n"}));
}

// Each case stops at a different check. The last two scripts print a complete environment after
// the marker, so only their exit status makes the result empty.
TEST_F(EnvTest, LoginShellFailuresYieldNothing) {
  enum Kind { noShell, missingShell, script };
  struct Case {
    const char* name;
    Kind kind;
    std::string text;
  } cases[] = {
      {"no SHELL", noShell, ""},
      {"shell cannot start", missingShell, ""},
      {"no marker", script, "#!/bin/sh\nprintf 'A=1\\0B=2\\0'\n"},
      {"non-zero exit", script, "#!/bin/sh\n/bin/sh -c \"$4\"\nexit 1\n"},
      {"killed by a signal", script, "#!/bin/sh\n/bin/sh -c \"$4\"\nkill -TERM $$\n"},
  };
  int i = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EnvList base{"PATH=/usr/bin:/bin", "A=0"};
    if (tc.kind == missingShell) base.push_back("SHELL=" + dir_.path() + "/missing-shell");
    // The counter gives each script a file of its own.
    if (tc.kind == script) base.push_back("SHELL=" + dir_.script("shell" + std::to_string(i++), tc.text));
    EXPECT_EQ(readLoginEnv(base), EnvList{});
    EXPECT_EQ(loginEnv(base), base);
  }
}

// The script prints the marker before it hangs, so output that has already arrived must be thrown
// away too. Because of exec, sleep keeps the pid that was written to the file.
TEST_F(EnvTest, HangingLoginShellIsKilledAtTheLimit) {
  const std::string pidFile = dir_.path() + "/pid";
  const std::string shell =
      dir_.script("hang.sh", "#!/bin/sh\necho $$ > " + pidFile + "\necho __TOLVANE_ENV__\nexec sleep 30\n");
  // Long enough for the shell to write its pid first, even on a loaded machine.
  constexpr auto limit = 1000ms;
  auto start = Clock::now();
  EnvList got = readLoginEnv({"SHELL=" + shell, "PATH=/usr/bin:/bin"}, limit);
  auto took = Clock::now() - start;
  EXPECT_EQ(got, EnvList{});
  EXPECT_GE(took, limit);
  // The slack stays far below the 30 seconds of sleep, so waiting for the script to end by itself
  // would fail here.
  EXPECT_LT(took, limit + 3s);
  const std::string pidText = readFile(pidFile);
  ASSERT_FALSE(pidText.empty()) << "the shell was killed before it wrote its pid";
  // stoi stops at the line feed that echo adds.
  const pid_t pid = std::stoi(pidText);
  // No polling is needed, because the time-out path waits for the killed child before it returns.
  EXPECT_FALSE(processExists(pid)) << "the shell was killed and reaped";
}

// The background sleep inherits the pipe, so end of file would take 30 seconds; the read loop has
// to stop on the shell's exit instead.
TEST_F(EnvTest, ShellExitIsNotHeldUpByWhatItLeftRunning) {
  // A start-up file that leaves a background process holding standard output open.
  const std::string pidFile = dir_.path() + "/bg";
  const std::string shell = dir_.script("bg.sh", "#!/bin/sh\nsleep 30 &\necho $! > " + pidFile + "\n/bin/sh -c \"$4\"\n");
  auto start = Clock::now();
  EnvList got = readLoginEnv({"SHELL=" + shell, "PATH=/usr/bin:/bin", "X=1"});
  // Below the default limit of 5 seconds, so a run that ended by time-out cannot pass.
  EXPECT_LT(Clock::now() - start, 3s);
  // Output written just before the exit is still collected by the last drain.
  EXPECT_EQ(envValue(got, "X"), "1");
  const pid_t bg = std::stoi(readFile(pidFile));
  ::kill(bg, SIGKILL);
  EXPECT_TRUE(reapWithin(bg, 5s).has_value());
}

TEST_F(EnvTest, EnvSourceResolvesOnceForManyWaiters) {
  // Declared before src because the background thread uses it by reference; src is destroyed first
  // and joins that thread.
  std::atomic<int> calls{0};
  envSource src([&] {
    ++calls;
    std::this_thread::sleep_for(50ms);
    return EnvList{"A=1", "B=2"};
  });
  std::vector<std::thread> getters;
  std::vector<const EnvList*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    getters.emplace_back([&, i] { seen[i] = &src.get(); });
  }
  for (auto& t : getters) t.join();
  for (const EnvList* v : seen) {
    // Compares addresses: every caller gets a reference to the same stored list, not a copy.
    EXPECT_EQ(v, seen[0]);
    EXPECT_EQ(*v, (EnvList{"A=1", "B=2"}));
  }
  EXPECT_EQ(calls.load(), 1);

  auto bg = resolveInBackground([] { return EnvList{"X=1"}; });
  EXPECT_EQ(bg->get(), EnvList{"X=1"});
  // A std::future can be read only once, so the second call has to come from the stored value.
  EXPECT_EQ(bg->get(), EnvList{"X=1"});
}

TEST_F(EnvTest, BaseEnvOfTheService) {
  const std::string shell = dir_.script("login.sh", kFakeLoginShell);
  // The variables must be set before src exists, since its thread reads the environment at once.
  // Being declared later, src is also destroyed, and its thread joined, before they go out of
  // scope.
  ScopedEnv s("SHELL", shell);
  ScopedEnv t("TERM_PROGRAM", "other");
  ScopedEnv p("PATH", "/usr/bin:/bin");
  envSource src([] { return baseEnv("2.0"); });
  const EnvList& env = src.get();
  // The merge puts the login PATH first, and adding the terminal variables keeps that order.
  EXPECT_EQ(env.front(), "PATH=/login/bin:/usr/bin:/bin");
  EXPECT_EQ(envValue(env, "TERM_PROGRAM"), "tolvane");
  EXPECT_EQ(envValue(env, "TERM_PROGRAM_VERSION"), "2.0");
  EXPECT_EQ(envValue(env, "AAA_LOGIN"), "1");
  EXPECT_EQ(envValue(env, "SHELL"), shell);
}

}  // namespace
}  // namespace tolvane::pty
