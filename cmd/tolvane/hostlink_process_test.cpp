// The service and the PTY host as real programs: terminals outlive the service, a new service
// adopts them, and what a previous run left behind is reaped only when provably its own.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "holdfast/client.h"
#include "holdfast/host_testing.h"
#include "hostwire/fd_io.h"
#include "base/log.h"
#include "base/process_testing.h"
#include "pty/procid.h"
#include "store/sqlite.h"

using namespace tolvane;
using namespace std::chrono_literals;
using holdfast::testing::eventually;
using Clock = std::chrono::steady_clock;

namespace {

using base::testing::readFile;

// The service and the host it starts inherit our environment, and the host runs terminals with
// its $SHELL: pin it, so every run tests the same shell. Set before any test starts a thread or a
// program.
const bool shellIsBash = (::setenv("SHELL", "/bin/bash", 1), true);

bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// One started tolvane, whose log is matched by substring.
class Service : public base::testing::Child {
 public:
  Service(const std::vector<std::string>& args, const std::string& errPath) : Child(TOLVANE_BIN, args, errPath) {}

  // Waits for the listening line.
  bool listening(std::chrono::milliseconds within = 30s) {
    auto deadline = Clock::now() + within;
    while (auto l = line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      if (l->find("tolvane listening on http://127.0.0.1:") != std::string::npos) return true;
    }
    return false;
  }
  std::string log() const { return stderrText(); }
  bool logged(const std::string& text, std::chrono::milliseconds within = 10s) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, within);
  }
  // Sends `sig` and waits for the exit; the exit status, or -1 when it did not end in time.
  int stop(int sig, std::chrono::milliseconds within = 15s) {
    ::kill(pid(), sig);
    return wait(within).value_or(-1);
  }
};

class HostLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override {
    // The host is not our child: it was started by a service and outlived it. End its
    // terminals, then the host itself, by the pid its ready line gave.
    if (int hp = hostPid(); hp > 0) {
      if (auto c = holdfast::Client::Dial(socket_, "test"); c) {
        if (auto l = (*c)->List(); l) {
          for (auto& s : *l) (void)(*c)->Kill(s.ID);
        }
      }
      ::kill(hp, SIGTERM);
      if (!eventually([&] { return !processExists(hp); }, 10s)) ::kill(hp, SIGKILL);
    }
    for (int pid : children_) {
      ::kill(-pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
    }
  }

  std::unique_ptr<Service> start(std::vector<std::string> extra = {}, const char* host = HOLDFAST_BIN) {
    std::vector<std::string> args{"-db", db_, "-addr", "127.0.0.1:0", "-pty-host", host, "-pty-host-idle", "30s"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto s = std::make_unique<Service>(args, dir_ + "/service" + std::to_string(++runs_) + ".log");
    EXPECT_TRUE(s->listening()) << s->log();
    return s;
  }

  int hostPid() {
    std::string log = readFile(socket_ + ".log");
    auto at = log.find("holdfast ready socket=");
    if (at == std::string::npos) return 0;
    auto p = log.find(" pid=", at);
    return p == std::string::npos ? 0 : std::atoi(log.c_str() + p + 5);
  }

  // Records sessions in the database as the API would have.
  void record(const std::vector<std::string>& ids, std::function<void(store::Store&)> more = {}) {
    auto st = store::NewSQLite(db_);
    ASSERT_TRUE(st.ok()) << st.error().text();
    for (const auto& id : ids) {
      store::Session s;
      s.ID = id;
      s.Title = id;
      s.Kind = "terminal";
      s.Command = "sh";
      s.WorkDir = "/";
      ASSERT_TRUE((*st)->CreateSession(s).ok());
    }
    if (more) more(**st);
    (void)(*st)->Close();
  }
  store::Session stored(const std::string& id) {
    auto st = store::NewSQLite(db_);
    if (!st.ok()) return {};
    auto s = (*st)->GetSession(id);
    (void)(*st)->Close();
    return s.ok() ? *s : store::Session{};
  }

  // A process that leads its own process group, as a terminal's shell does.
  int groupLeader() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::execl("/bin/sleep", "sleep", "60", nullptr);
      ::_exit(127);
    }
    children_.push_back(pid);
    EXPECT_TRUE(eventually([&] { return readFile("/proc/" + std::to_string(pid) + "/cmdline").rfind("sleep", 0) == 0; }));
    return pid;
  }
  // True once the child has ended by SIGKILL.
  bool killedBySignal(int pid) {
    return eventually([&] {
      int st;
      if (::waitpid(pid, &st, WNOHANG) != pid) return false;
      std::erase(children_, pid);
      return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL;
    });
  }

  std::shared_ptr<holdfast::Client> control() {
    auto c = holdfast::Client::Dial(socket_, "test");
    EXPECT_TRUE(c.ok()) << c.error().text();
    return c.ok() ? *c : nullptr;
  }
  std::optional<hostwire::SessionInfo> held(holdfast::Client& c, const std::string& id) {
    auto l = c.List();
    if (!l) return std::nullopt;
    for (auto& s : *l) {
      if (s.ID == id) return s;
    }
    return std::nullopt;
  }

  base::testing::TempDir tmp_{"tvh"};
  std::string dir_ = tmp_.path(), db_ = dir_ + "/t.db", socket_ = dir_ + "/host.sock";
  int runs_ = 0;
  std::vector<int> children_;
};

const std::vector<std::string> shellEnv{"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/tmp"};

TEST_F(HostLinkTest, TerminalsOutliveTheServiceAndAreAdoptedAgain) {
  const std::string known = "11111111-1111-4111-8111-111111111111";
  const std::string stranger = "22222222-2222-4222-8222-222222222222";
  const std::string leftover = "33333333-3333-4333-8333-333333333333";
  const std::string reused = "44444444-4444-4444-8444-444444444444";
  int leftoverPid = groupLeader();
  int reusedPid = groupLeader();
  record({known, leftover, reused}, [&](store::Store& st) {
    ASSERT_TRUE(st.SetSessionProcess(leftover, leftoverPid, *pty::StartTime(leftoverPid)).ok());
    // The pid now belongs to a process started at another time.
    ASSERT_TRUE(st.SetSessionProcess(reused, reusedPid, *pty::StartTime(reusedPid) - 1).ok());
  });

  // First run: no host yet, so it starts one; the leftovers are dealt with.
  auto first = start();
  EXPECT_TRUE(first->logged("pty host: started a new one on " + socket_)) << first->log();
  EXPECT_TRUE(
      first->logged(base::sprintf("reap: killed pid %d left by a previous run (session %s)", leftoverPid, leftover.c_str())))
      << first->log();
  EXPECT_TRUE(first->logged("reap: cleaned up 1 process(es) left by a previous run")) << first->log();
  EXPECT_TRUE(first->logged(base::sprintf("reap: pid %d belongs to another process now, leaving it alone", reusedPid)))
      << first->log();
  EXPECT_TRUE(killedBySignal(leftoverPid));
  EXPECT_TRUE(processExists(reusedPid));
  EXPECT_EQ(stored(leftover).PID, 0);
  EXPECT_EQ(stored(reused).PID, 0);

  // Terminals in the host, as the API would have opened them; one the database never heard of.
  auto c = control();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Open(known, "echo started-once; exec cat", "/", 80, 24, shellEnv).ok());
  ASSERT_TRUE(c->Open(stranger, "sleep 60", "/", 90, 30, shellEnv).ok());
  ASSERT_TRUE(eventually([&] { return held(*c, known) && held(*c, known)->PID > 0; }));
  const int shellPid = static_cast<int>(held(*c, known)->PID);

  // A service killed outright leaves the terminals running.
  EXPECT_EQ(first->stop(SIGKILL), 128 + SIGKILL);
  EXPECT_TRUE(processExists(shellPid));

  auto second = start();
  EXPECT_TRUE(second->logged("pty host: found one already running on " + socket_ + ", version dev")) << second->log();
  EXPECT_TRUE(
      second->logged(base::sprintf("pty host: adopted %s (pid %d) with its whole scrollback", known.c_str(), shellPid)))
      << second->log();
  EXPECT_TRUE(
      second->logged("pty host: holding session " + stranger + ", which this database does not know; leaving it alone"))
      << second->log();
  EXPECT_EQ(stored(known).PID, shellPid);
  EXPECT_EQ(stored(known).PIDStart, *pty::StartTime(shellPid));
  EXPECT_EQ(second->log().find("pty host: started a new one"), std::string::npos);

  // Killed again: the shell is the same process, and so on the next adoption.
  EXPECT_EQ(second->stop(SIGKILL), 128 + SIGKILL);
  ASSERT_TRUE(held(*c, known));
  EXPECT_EQ(held(*c, known)->PID, shellPid);
  EXPECT_TRUE(held(*c, known)->Alive);

  auto third = start();
  EXPECT_TRUE(
      third->logged(base::sprintf("pty host: adopted %s (pid %d) with its whole scrollback", known.c_str(), shellPid)))
      << third->log();
  // The adopted shell's recorded process is spared by the reaper.
  EXPECT_EQ(third->log().find("reap: "), std::string::npos) << third->log();
  // A plain shutdown leaves both held sessions running.
  EXPECT_EQ(third->stop(SIGTERM), 0);
  EXPECT_TRUE(third->logged("leaving 2 session(s) running in the pty host")) << third->log();
  EXPECT_TRUE(third->logged("done"));
  EXPECT_TRUE(held(*c, known) && held(*c, known)->Alive);
  EXPECT_TRUE(held(*c, stranger) && held(*c, stranger)->Alive);
  EXPECT_TRUE(processExists(shellPid));
}

TEST_F(HostLinkTest, MissingHostProgramFallsBackToTerminalsInTheService) {
  const std::string gone = "55555555-5555-4555-8555-555555555555";
  int leftoverPid = groupLeader();
  record({gone},
         [&](store::Store& st) { ASSERT_TRUE(st.SetSessionProcess(gone, leftoverPid, *pty::StartTime(leftoverPid)).ok()); });
  const std::string missing = dir_ + "/no-such-holdfast";
  auto s = start({}, missing.c_str());
  EXPECT_TRUE(
      s->logged("pty host: starting " + missing + ": No such file or directory; opening terminals in this process instead"))
      << s->log();
  // Without a host, every recorded process is a leftover.
  EXPECT_TRUE(killedBySignal(leftoverPid)) << s->log();
  EXPECT_EQ(s->stop(SIGTERM), 0);
  std::string log = s->log();
  EXPECT_EQ(log.find("leaving"), std::string::npos) << log;
  EXPECT_EQ(log.find("clear recorded processes"), std::string::npos) << log;
  EXPECT_NE(log.find("done"), std::string::npos) << log;
  EXPECT_EQ(stored(gone).PID, 0);
}

TEST_F(HostLinkTest, HostOfAnotherProtocolIsLeftAloneAndNoSecondOneStarts) {
  // A listener on the socket that greets with a future protocol number.
  int lfd = base::testing::boundUnixSocket(socket_);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  std::thread greeter([lfd] {
    for (;;) {
      struct pollfd p {
        lfd, POLLIN, 0
      };
      if (::poll(&p, 1, 15000) <= 0) return;
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      (void)hostwire::writeAllFd(fd, "{\"hello\":2,\"host\":\"next\"}\n");
      ::close(fd);
      return;
    }
  });
  auto s = start();
  EXPECT_TRUE(s->logged("pty host: host speaks protocol 2 and this service speaks 1; leaving it alone; "
                        "opening terminals in this process instead"))
      << s->log();
  EXPECT_EQ(::access((socket_ + ".log").c_str(), F_OK), -1) << "a host was started";
  EXPECT_EQ(s->stop(SIGTERM), 0);
  greeter.join();
  ::close(lfd);
}

}  // namespace
