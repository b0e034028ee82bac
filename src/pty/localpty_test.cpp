#include "pty/localpty.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "pty/localpty_testing.h"

namespace tolvane::pty {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Reads a terminal on its own thread, the way a session's read task does, and keeps the output.
class Collector {
 public:
  explicit Collector(std::shared_ptr<Pty> pty) : pty_(std::move(pty)), thread_([this] { run(); }) {}
  ~Collector() {
    (void)pty_->Close();
    thread_.join();
  }

  bool waitFor(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return out_.find(needle) != std::string::npos; });
  }
  bool waitEnd(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  // Output with the terminal's carriage returns removed.
  std::string text() {
    std::lock_guard lock(mu_);
    std::string s;
    std::copy_if(out_.begin(), out_.end(), std::back_inserter(s), [](char c) { return c != '\r'; });
    return s;
  }
  std::optional<base::Error> endError() {
    std::lock_guard lock(mu_);
    return endError_;
  }

 private:
  void run() {
    char buf[4096];
    for (;;) {
      auto n = pty_->Read(buf);
      std::lock_guard lock(mu_);
      if (!n) {
        ended_ = true;
        endError_ = n.error();
        cv_.notify_all();
        return;
      }
      out_.append(buf, *n);
      cv_.notify_all();
    }
  }

  std::shared_ptr<Pty> pty_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool ended_ = false;
  std::optional<base::Error> endError_;
  std::thread thread_;
};

const std::vector<std::string> kPathEnv{"PATH=/usr/local/bin:/usr/bin:/bin"};

class LocalPtyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { becomeSubreaper(); }
  void TearDown() override {
    // Nothing a test started may outlive it.
    EXPECT_TRUE(reapLeftovers().empty()) << "a child outlived the test";
  }

  std::shared_ptr<Pty> open(const Config& cfg) {
    auto p = Open(cfg);
    EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().text());
    return p.ok() ? p.value() : nullptr;
  }

  TempDir dir_;
};

TEST_F(LocalPtyTest, InteractiveShellEchoesInputAndFollowsResize) {
  ScopedEnv shell("SHELL", "/bin/sh");
  Config cfg;
  cfg.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "PS1=$ "};
  cfg.Cols = 80;
  cfg.Rows = 24;
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  EXPECT_GT(pty->Pid(), 0);
  Collector c(pty);

  auto w = pty->Write("echo hello-$((40+2))\n");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, 21u);
  EXPECT_TRUE(c.waitFor("hello-42")) << c.text();

  ASSERT_TRUE(pty->Resize(100, 30).ok());
  ASSERT_TRUE(pty->Write("stty size\n").ok());
  EXPECT_TRUE(c.waitFor("30 100")) << c.text();
}

TEST_F(LocalPtyTest, ShellArgumentsFollowTheCommand) {
  // A stand-in shell that reports its arguments and environment, then exits.
  const std::string fake = dir_.script("fakesh", "#!/usr/bin/perl\n"
                                                 "$| = 1;\n"
                                                 "print 'ARGS', map({ \"[$_]\" } @ARGV), \"\\n\";\n");
  ScopedEnv shell("SHELL", fake);
  struct Case {
    std::string command;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"-l", "-i"}},
      {fake, {"-l", "-i"}},
      {"bash", {"-c", "bash"}},                      // not compared by base name
      {fake + " ", {"-c", fake + " "}},              // exact comparison only
      {"echo 'a b'; ls", {"-c", "echo 'a b'; ls"}},  // one argument, untouched
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.command);
    EXPECT_EQ(shellArgs(tc.command, fake), tc.want);
    Config cfg;
    cfg.Command = tc.command;
    cfg.Env = kPathEnv;
    auto pty = open(cfg);
    ASSERT_TRUE(pty);
    Collector c(pty);
    ASSERT_TRUE(c.waitEnd());
    std::string want = "ARGS";
    for (const auto& a : tc.want) want += "[" + a + "]";
    EXPECT_EQ(c.text(), want + "\n");
  }
}

TEST_F(LocalPtyTest, ChildGetsExactlyTheGivenEnvironment) {
  const std::string fake = dir_.script("fakesh", "#!/usr/bin/perl\n"
                                                 "$| = 1;\n"
                                                 "print \"ENV:$_=$ENV{$_}\\n\" for sort keys %ENV;\n");
  ScopedEnv shell("SHELL", fake);
  ScopedEnv noise("TOLVANE_TEST_NOT_INHERITED", "1");
  Config cfg;
  cfg.Env = {"Z_LAST=z", "A_FIRST=1", "SPACED=two words", "EMPTY=", "EQUALS=x=y"};
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  Collector c(pty);
  ASSERT_TRUE(c.waitEnd());

  std::vector<std::string> got;
  const std::string text = c.text();
  for (auto line : base::split(text, '\n')) {
    if (base::startsWith(line, "ENV:")) got.emplace_back(line.substr(4));
  }
  std::vector<std::string> want = cfg.Env;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(LocalPtyTest, InitialSizeOnlyWhenBothGiven) {
  ScopedEnv shell("SHELL", "/bin/sh");
  struct Case {
    std::uint16_t cols, rows;
    std::string want;
  } cases[] = {{80, 24, "24 80"}, {132, 50, "50 132"}, {0, 24, "0 0"}, {80, 0, "0 0"}, {0, 0, "0 0"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.cols) + "x" + std::to_string(tc.rows));
    Config cfg;
    cfg.Command = "stty size";
    cfg.Env = kPathEnv;
    cfg.Cols = tc.cols;
    cfg.Rows = tc.rows;
    auto pty = open(cfg);
    ASSERT_TRUE(pty);
    Collector c(pty);
    ASSERT_TRUE(c.waitEnd());
    EXPECT_EQ(c.text(), tc.want + "\n");
  }
}

TEST_F(LocalPtyTest, WorkDirIsUsedAndAMissingOneFailsTheStart) {
  ScopedEnv shell("SHELL", "/bin/sh");
  {
    Config cfg;
    cfg.Command = "pwd";
    cfg.Env = kPathEnv;
    cfg.WorkDir = dir_.path();
    auto pty = open(cfg);
    ASSERT_TRUE(pty);
    Collector c(pty);
    ASSERT_TRUE(c.waitEnd());
    EXPECT_EQ(c.text(), dir_.path() + "\n");
  }

  const int before = openDescriptors();
  Config cfg;
  cfg.Command = "echo should-not-run";
  cfg.Env = kPathEnv;
  cfg.WorkDir = dir_.path() + "/missing";
  auto pty = Open(cfg);
  ASSERT_FALSE(pty.ok());
  EXPECT_EQ(pty.error().text(), "chdir " + cfg.WorkDir + ": No such file or directory");
  EXPECT_EQ(pty.error().errnoValue(), ENOENT);
  EXPECT_EQ(openDescriptors(), before) << "a failed start left a descriptor open";
  // TearDown checks that no child is left (the failed one was reaped).
}

TEST_F(LocalPtyTest, MissingShellFailsTheStart) {
  ScopedEnv shell("SHELL", dir_.path() + "/no-such-shell");
  const int before = openDescriptors();
  Config cfg;
  cfg.Env = kPathEnv;
  auto pty = Open(cfg);
  ASSERT_FALSE(pty.ok());
  EXPECT_EQ(pty.error().text(), "exec " + dir_.path() + "/no-such-shell: No such file or directory");
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(LocalPtyTest, DefaultShellFallsBackToBash) {
  {
    ScopedEnv shell("SHELL", std::nullopt);
    EXPECT_EQ(DefaultShell(), "/bin/bash");
  }
  {
    ScopedEnv shell("SHELL", "");
    EXPECT_EQ(DefaultShell(), "/bin/bash");
  }
  ScopedEnv shell("SHELL", "/usr/bin/zsh");
  EXPECT_EQ(DefaultShell(), "/usr/bin/zsh");
}

TEST_F(LocalPtyTest, InterruptReachesTheForegroundCommandInTheShellsGroup) {
  ScopedEnv shell("SHELL", "/bin/sh");
  Config cfg;
  // The shell survives SIGINT through its trap; the sleep it waits for, a separate process in
  // the same group, gets SIGINT with the default action and dies of it.
  cfg.Command = "trap 'echo got-int' INT; echo started; sleep 30; echo \"sleep-status=$?\"";
  cfg.Env = kPathEnv;
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  Collector c(pty);
  ASSERT_TRUE(c.waitFor("started"));
  // The sleep may not have started yet; interrupt until it reports.
  bool done = eventually(
      [&] {
        EXPECT_TRUE(pty->Interrupt().ok());
        return c.waitFor("sleep-status=", 100ms);
      },
      10s);
  ASSERT_TRUE(done) << c.text();
  EXPECT_NE(c.text().find("sleep-status=130"), std::string::npos) << c.text();
  ASSERT_TRUE(c.waitEnd());

  const int pid = pty->Pid();
  ASSERT_TRUE(pty->Close().ok());
  EXPECT_EQ(pty->Pid(), pid);
  auto again = pty->Interrupt();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().errnoValue(), ESRCH);
}

// The pids of `parent`'s children whose command name is `comm`.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (!d) return found;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    // /proc/<pid>/stat: pid (comm) state ppid ...
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find('(') == std::string::npos) continue;
    const std::string name = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    if (name == comm && std::atoi(stat.c_str() + close + 4) == parent) found.push_back(pid);
  }
  ::closedir(d);
  return found;
}

TEST_F(LocalPtyTest, InterruptReachesAJobInAGroupOfItsOwn) {
  // An interactive shell runs each command line as a job in its own process group: only the
  // terminal's foreground group names it, as with Ctrl+C at a keyboard.
  ScopedEnv shell("SHELL", "/bin/sh");
  Config cfg;
  cfg.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "PS1=$ "};
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  Collector c(pty);
  ASSERT_TRUE(pty->Write("sleep 30; echo slept-$((1+1))\n").ok());
  std::vector<pid_t> sleeping;
  ASSERT_TRUE(eventually([&] { return !(sleeping = childrenNamed(pty->Pid(), "sleep")).empty(); }, 10s));
  ASSERT_NE(::getpgid(sleeping[0]), pty->Pid()) << "the job runs in the shell's group";

  ASSERT_TRUE(pty->Interrupt().ok());
  EXPECT_TRUE(eventually([&] { return ::kill(sleeping[0], 0) != 0; }, 10s)) << "the job was not interrupted";
  // The shell stays and abandons the rest of the interrupted line.
  ASSERT_TRUE(pty->Write("echo back-$((2+3))\n").ok());
  EXPECT_TRUE(c.waitFor("back-5")) << c.text();
  EXPECT_EQ(c.text().find("slept-2"), std::string::npos) << c.text();
  ASSERT_TRUE(pty->Close().ok());
}

TEST_F(LocalPtyTest, CloseKillsTheWholeGroupAndReapsTheShell) {
  ScopedEnv shell("SHELL", "/bin/sh");
  Config cfg;
  cfg.Command = "sleep 30 & echo \"bg=$!\"; exec sleep 31";
  cfg.Env = kPathEnv;
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  Collector c(pty);
  ASSERT_TRUE(c.waitFor("\n"));
  const std::string text = c.text();
  ASSERT_TRUE(base::startsWith(text, "bg=")) << text;
  const pid_t bg = std::stoi(text.substr(3));
  const pid_t pid = pty->Pid();
  EXPECT_EQ(::getpgid(bg), pid) << "the background sleep runs in the shell's group";

  ASSERT_TRUE(pty->Close().ok());
  EXPECT_TRUE(pty->Close().ok()) << "a second Close succeeds";
  EXPECT_EQ(pty->Pid(), pid);
  EXPECT_FALSE(processExists(pid)) << "the shell is reaped, not a zombie";
  // The background sleep was killed with the group; as an orphan it comes to us to be reaped.
  auto status = reapWithin(bg, 5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_TRUE(c.waitEnd());
  EXPECT_FALSE(pty->Write("x").ok());
  EXPECT_FALSE(pty->Resize(10, 10).ok());
}

TEST_F(LocalPtyTest, CloseUnblocksAReadEvenWhileSomethingElseHoldsTheTerminal) {
  ScopedEnv shell("SHELL", "/bin/sh");
  Config cfg;
  // The escaped sleep keeps the terminal side open in a session of its own, so the controller
  // never sees a hang-up: only Close can end the blocked Read.
  cfg.Command = "setsid sleep 30 & echo \"bg=$!\"; exec sleep 31";
  cfg.Env = kPathEnv;
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  auto c = std::make_unique<Collector>(pty);
  ASSERT_TRUE(c->waitFor("\n"));
  const pid_t bg = std::stoi(c->text().substr(3));
  ASSERT_TRUE(eventually([&] { return ::getsid(bg) == bg; }, 5s));

  auto start = Clock::now();
  ASSERT_TRUE(pty->Close().ok());
  ASSERT_TRUE(c->waitEnd(5s));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_TRUE(c->endError().has_value());
  EXPECT_TRUE(c->endError()->is(ErrClosed)) << c->endError()->text();
  c.reset();

  ::kill(bg, SIGKILL);
  EXPECT_TRUE(reapWithin(bg, 5s).has_value());
}

TEST_F(LocalPtyTest, ChildInheritsNoDescriptorsAndStartsWithCleanSignals) {
  ScopedEnv shell("SHELL", "/bin/sh");
  // Descriptors opened the careless way (as a network library does), and signal state the
  // service has (SIGPIPE ignored, something blocked).
  int leaky = ::open("/dev/null", O_RDONLY);
  int leakyPipe[2];
  ASSERT_EQ(::pipe(leakyPipe), 0);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);

  Config cfg;
  cfg.Command = "grep -E '^Sig(Ign|Blk)' /proc/self/status; exec sleep 30";
  cfg.Env = kPathEnv;
  auto pty = open(cfg);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::close(leaky);
  ::close(leakyPipe[0]);
  ::close(leakyPipe[1]);
  ASSERT_TRUE(pty);
  Collector c(pty);
  ASSERT_TRUE(c.waitFor("SigIgn"));
  ASSERT_TRUE(c.waitFor("SigBlk"));
  EXPECT_NE(c.text().find("SigBlk:\t0000000000000000"), std::string::npos) << c.text();
  EXPECT_NE(c.text().find("SigIgn:\t0000000000000000"), std::string::npos) << c.text();

  const std::string proc = "/proc/" + std::to_string(pty->Pid());
  ASSERT_TRUE(eventually([&] { return readFile(proc + "/comm") == "sleep\n"; }, 5s));
  // Just after the exec the dynamic loader still has a library open for a moment; a descriptor
  // the child inherited stays for good.
  auto openFds = [&] {
    std::set<std::string> fds;
    if (DIR* d = ::opendir((proc + "/fd").c_str())) {
      while (auto* e = ::readdir(d)) {
        if (e->d_name[0] != '.') fds.insert(e->d_name);
      }
      ::closedir(d);
    }
    return fds;
  };
  const std::set<std::string> stdio{"0", "1", "2"};
  EXPECT_TRUE(eventually([&] { return openFds() == stdio; }, 5s)) << ::testing::PrintToString(openFds());
  char target[256] = {};
  ASSERT_GT(::readlink((proc + "/fd/0").c_str(), target, sizeof target - 1), 0);
  EXPECT_TRUE(base::startsWith(target, "/dev/pts/")) << target;
}

TEST_F(LocalPtyTest, TryWriteTakesWhatFitsAndNeverWaits) {
  Config cfg;
  // Raw mode and a program that never reads: once the terminal's buffers are full they stay full.
  // (In canonical mode the line discipline keeps consuming an overlong line, so room comes back.)
  cfg.Command = "stty raw -echo; printf ready; exec sleep 30";
  cfg.Env = kPathEnv;
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  Collector c(pty);
  ASSERT_TRUE(c.waitFor("ready"));
  auto small = pty->TryWrite("ab");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, 2u);
  // Far more than the buffers hold: each call takes what fits and returns at once, and before
  // long a call takes nothing.
  const std::string big(1 << 20, 'x');
  auto start = Clock::now();
  std::size_t total = 0, last = 1;
  for (int i = 0; i < 1000 && last != 0; i++) {
    auto part = pty->TryWrite(big);
    ASSERT_TRUE(part.ok());
    last = *part;
    total += last;
  }
  EXPECT_EQ(last, 0u);
  EXPECT_GT(total, 0u);
  EXPECT_LT(total, big.size());
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(pty->Close().ok());
  EXPECT_FALSE(pty->TryWrite("x").ok());
}

TEST_F(LocalPtyTest, ReadTakesEverythingAlreadyWaitingInOneCall) {
  // Three writes of 3,000 bytes are more than one read of a pseudo-terminal hands out; once they
  // are all written (the file says so), one Read with room takes all of them.
  Config cfg;
  const std::string written = dir_.path() + "/written";
  cfg.Command = "stty raw -echo; for i in 1 2 3; do head -c 3000 /dev/zero; done; : > " + written + "; exec sleep 30";
  cfg.Env = kPathEnv;
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(eventually([&] { return ::access(written.c_str(), F_OK) == 0; }, 10s));
  // A small buffer is filled and no more is taken; a big one takes the rest at once.
  std::vector<char> buf(65536);
  auto n = pty->Read(std::span<char>(buf.data(), 100));
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 100u);
  n = pty->Read(buf);
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_EQ(*n, 8900u);
  ASSERT_TRUE(pty->Close().ok());
}

TEST_F(LocalPtyTest, ConcurrentUseDuringCloseIsSafe) {
  ScopedEnv shell("SHELL", "/bin/sh");
  Config cfg;
  cfg.Command = "exec cat";  // echoes everything back, twice (terminal echo and cat)
  cfg.Env = kPathEnv;
  auto pty = open(cfg);
  ASSERT_TRUE(pty);
  auto c = std::make_unique<Collector>(pty);
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  users.emplace_back([&] {
    while (!stop && pty->Write("some input\n").ok()) {
    }
  });
  users.emplace_back([&] {
    for (std::uint16_t i = 1; !stop && pty->Resize(80 + i % 40, 24).ok(); ++i) {
    }
  });
  users.emplace_back([&] {
    while (!stop) (void)pty->Pid();
  });
  ASSERT_TRUE(c->waitFor("some input"));
  std::thread closer([&] { EXPECT_TRUE(pty->Close().ok()); });
  EXPECT_TRUE(pty->Close().ok());
  closer.join();
  stop = true;
  for (auto& t : users) t.join();
  EXPECT_TRUE(c->waitEnd(5s));
  c.reset();
  EXPECT_FALSE(processExists(pty->Pid()));
}

TEST_F(LocalPtyTest, DroppingTheLastReferenceEndsTheTerminal) {
  ScopedEnv shell("SHELL", "/bin/sh");
  Config cfg;
  cfg.Command = "exec sleep 30";
  cfg.Env = kPathEnv;
  pid_t pid;
  {
    auto pty = open(cfg);
    ASSERT_TRUE(pty);
    pid = pty->Pid();
    ASSERT_TRUE(processExists(pid));
  }
  EXPECT_FALSE(processExists(pid));
}

}  // namespace
}  // namespace tolvane::pty
