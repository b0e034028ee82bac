// The built holdfast program, started as the service starts it and spoken to over its socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process_testing.h"
#include "holdfast/host_testing.h"

using namespace tolvane;
using namespace tolvane::holdfast::testing;

namespace {

// The host started here runs its terminals with the $SHELL it inherits: pin it, so every run
// tests the same shell. Set before any test starts a thread or a program.
const bool shellIsBash = (::setenv("SHELL", "/bin/bash", 1), true);

// One started holdfast, whose log lines are read without their prefix.
class Proc : public base::testing::Child {
 public:
  Proc(const std::vector<std::string>& args, const std::string& errPath) : Child(HOLDFAST_BIN, args, errPath) {}

  // Log lines without their "holdfast: date time " prefix; a line with a malformed prefix is
  // returned whole, so that comparisons with it fail visibly.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    std::istringstream in(stderrText());
    std::string l;
    while (std::getline(in, l)) out.push_back(withoutPrefix(l));
    return out;
  }
  bool logged(const std::string& message, std::chrono::milliseconds within = 10s) const {
    return eventually(
        [&] {
          for (auto& l : logLines()) {
            if (l == message) return true;
          }
          return false;
        },
        within);
  }

  static std::string withoutPrefix(const std::string& l) {
    // "holdfast: 2006/01/02 15:04:05.000000 "
    const std::string label = "holdfast: ";
    const std::string shape = label + "dddd/dd/dd dd:dd:dd.dddddd ";
    if (l.size() < shape.size() || l.compare(0, label.size(), label) != 0) return l;
    for (size_t i = label.size(); i < shape.size(); i++) {
      if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(l[i])) : l[i] != shape[i]) return l;
    }
    return l.substr(shape.size());
  }
};

class HoldfastProcess : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override {
    for (pid_t p : strays_) ::kill(p, SIGKILL);
  }
  std::string errPath(const std::string& name = "err") { return dir_ + "/" + name + ".log"; }

  void expectReady(Proc& p, const std::string& sock) {
    auto l = p.line();
    ASSERT_TRUE(l.has_value()) << p.stderrText();
    EXPECT_EQ(*l, "holdfast ready socket=" + sock + " pid=" + std::to_string(p.pid()) + " version=dev");
  }

  base::testing::TempDir tmp_{"hfp"};
  std::string dir_ = tmp_.path(), sock_ = dir_ + "/h.sock";
  std::vector<pid_t> strays_;
};

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Whether the process exists and has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(f, text)) return false;
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

std::string commandName(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

std::vector<std::string> openDescriptors(pid_t pid) {
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

TEST_F(HoldfastProcess, ServesThenStopsOnSigtermLeavingSessionsRunning) {
  Proc p({"-socket", sock_}, errPath());
  expectReady(p, sock_);
  EXPECT_TRUE(p.logged("serving on " + sock_ + " (pid " + std::to_string(p.pid()) + ", idle 1m0s, idle-finished 24h0m0s)"))
      << p.stderrText();
  // Detached: the leader of a session of its own.
  EXPECT_EQ(::getsid(p.pid()), p.pid());
  struct stat st {};
  ASSERT_EQ(::stat(sock_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Client c(sock_);
  ASSERT_TRUE(c.connected());
  c.control();
  // The shell ignores the hang-up that the host's exit sends it, so it outlives the host.
  ASSERT_EQ(c.call(openRequest(1, "s", "trap '' HUP; exec sleep 60")).Error, "");
  hostwire::Response list = c.call(request(2, "list"));
  ASSERT_EQ(list.Sessions.size(), 1u);
  pid_t shell = static_cast<pid_t>(list.Sessions[0].PID);
  ASSERT_GT(shell, 0);
  strays_.push_back(shell);
  // The hang-up is ignored only once the shell has run its trap; the exec into sleep shows it has.
  ASSERT_TRUE(eventually([&] { return commandName(shell) == "sleep"; })) << commandName(shell);
  // Nothing of the host's (listener, connections, log) leaks into the shell.
  EXPECT_TRUE(eventually([&] { return openDescriptors(shell).size() == 3; }))
      << ::testing::PrintToString(openDescriptors(shell));

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  auto status = p.wait();
  ASSERT_TRUE(status.has_value()) << "host did not stop on SIGTERM";
  EXPECT_EQ(*status, 0) << p.stderrText();
  EXPECT_TRUE(p.logged("received terminated: no longer serving, sessions left running")) << p.stderrText();
  EXPECT_TRUE(p.logged("stopped"));
  EXPECT_FALSE(fileExists(sock_));
  EXPECT_TRUE(running(shell));
  for (auto& l : p.logLines()) EXPECT_EQ(l.rfind("holdfast: ", 0), std::string::npos) << "malformed log line: " << l;
}

TEST_F(HoldfastProcess, SecondHostOnALiveSocketExitsThree) {
  Proc first({"-socket", sock_, "-detach=false"}, errPath("first"));
  expectReady(first, sock_);
  Proc second({"-socket", sock_, "-detach=false"}, errPath("second"));
  auto status = second.wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 3);
  EXPECT_TRUE(second.logged("a pty host is already listening on " + sock_)) << second.stderrText();
  EXPECT_FALSE(second.line(100ms).has_value());
  // The first one keeps its socket and answers.
  Client c(sock_);
  c.control();
  EXPECT_EQ(c.callRaw(request(1, "ping")), R"({"id":1})");
  EXPECT_FALSE(first.wait(0ms).has_value());
}

TEST_F(HoldfastProcess, LeftoverSocketFileIsReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> leave;
  } cases[] = {
      {"socket nobody listens on",
       [](const std::string& path) {
         int fd = base::testing::boundUnixSocket(path);
         ASSERT_GE(fd, 0);
         ::close(fd);
       }},
      {"plain file", [](const std::string& path) { std::ofstream(path) << "not a socket"; }},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.leave(sock_);
    ASSERT_TRUE(fileExists(sock_));
    Proc p({"-socket", sock_, "-detach=false"}, errPath());
    expectReady(p, sock_);
    Client c(sock_);
    c.control();
    EXPECT_EQ(c.callRaw(request(1, "ping")), R"({"id":1})");
    c.close();
    ::kill(p.pid(), SIGTERM);
    auto status = p.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

TEST_F(HoldfastProcess, CommandLineAndPathFailures) {
  std::string at103 = dir_ + "/" + std::string(103 - dir_.size() - 1, 's');
  std::string at104 = at103 + "x";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string log;  // empty: only the status is checked
  } cases[] = {
      {{}, 1, "-socket is required"},
      {{"-socket", at104},
       1,
       "listen: hostwire: socket path is 104 bytes, over the 103 the platform allows, and bind would truncate it "
       "silently: " +
           at104},
      {{"-socket", sock_, "-ring", "lots"}, 2, ""},
      {{"-socket", sock_, "-idle", "soon"}, 2, ""},
      {{"-socket", sock_, "-nope"}, 2, ""},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.args));
    Proc p(k.args, errPath());
    auto status = p.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, k.status) << p.stderrText();
    if (!k.log.empty()) {
      EXPECT_TRUE(p.logged(k.log, 1s)) << p.stderrText();
    }
    EXPECT_FALSE(fileExists(sock_));
    EXPECT_FALSE(fileExists(at104));
  }
  // 103 bytes is the most a socket address holds, and it is enough.
  Proc p({"-socket", at103, "-detach=false"}, errPath());
  expectReady(p, at103);
}

TEST_F(HoldfastProcess, RingFlagSetsEverySessionsCapacity) {
  struct Case {
    const char* ring;
    std::int64_t cap;
  } cases[] = {{"8192", 8192}, {"0", 1048576}, {"-3", 1048576}};
  for (auto& k : cases) {
    SCOPED_TRACE(k.ring);
    Proc p({"-socket", sock_, "-detach=false", "-ring", k.ring}, errPath());
    expectReady(p, sock_);
    Client c(sock_);
    c.control();
    ASSERT_EQ(c.call(openRequest(1, "r", "true")).Error, "");
    hostwire::Response list = c.call(request(2, "list"));
    ASSERT_EQ(list.Sessions.size(), 1u);
    EXPECT_EQ(list.Sessions[0].RingCap, k.cap);
    EXPECT_EQ(c.call(request(3, "kill", "r")).Error, "");
    c.close();
    ::kill(p.pid(), SIGTERM);
    ASSERT_TRUE(p.wait().has_value());
  }
}

TEST_F(HoldfastProcess, IdleExitAfterTheLastConnectionCloses) {
  Proc p({"-socket", sock_, "-detach=false", "-idle", "2s"}, errPath());
  expectReady(p, sock_);
  Clock::time_point closed;
  {
    Client c(sock_);
    c.control();
    EXPECT_EQ(c.callRaw(request(1, "ping")), R"({"id":1})");
    // Held open past the idle limit: an open connection keeps the host.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(c.callRaw(request(2, "ping")), R"({"id":2})");
    closed = Clock::now();
  }
  auto status = p.wait(10s);
  auto after = Clock::now() - closed;
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // The limit is checked once a second, so the exit (and the rounded idle time logged) can come
  // up to a second after it, later still when the check runs late.
  EXPECT_GE(after, 1900ms);
  EXPECT_LE(after, 5000ms);
  int idle = -1;
  for (auto& l : p.logLines()) {
    if (idle < 0) idle = numberBetween(l, "exiting: idle ", "s with no sessions and no connections");
  }
  EXPECT_GE(idle, 2) << p.stderrText();
  EXPECT_LE(idle, 5) << p.stderrText();
  EXPECT_TRUE(p.logged("stopped", 0ms));
  EXPECT_FALSE(fileExists(sock_));
}

TEST_F(HoldfastProcess, IdleZeroNeverExits) {
  Proc p({"-socket", sock_, "-detach=false", "-idle", "0", "-idle-finished", "1s"}, errPath());
  expectReady(p, sock_);
  {
    Client c(sock_);
    c.control();
    ASSERT_EQ(c.call(openRequest(1, "f", "true")).Error, "");
  }
  EXPECT_FALSE(p.wait(3s).has_value()) << p.stderrText();
}

TEST_F(HoldfastProcess, BadInputOnOneConnectionLeavesTheOthers) {
  Proc p({"-socket", sock_, "-detach=false"}, errPath());
  expectReady(p, sock_);
  Client good(sock_);
  good.control();
  {
    Client bad(sock_);
    bad.control();
    bad.send("{\"id\":1,\"verb\"\n");
    EXPECT_TRUE(bad.endsWithoutMore());
  }
  {
    Client vanish(sock_);
    vanish.control();
    vanish.send("{\"id\":1,\"ve");
  }
  {
    Client garbage(sock_);
    garbage.greeted();
    std::string junk(4096, '\xff');
    garbage.send(junk);
  }
  EXPECT_TRUE(p.logged("connection: unexpected EOF")) << p.stderrText();
  EXPECT_EQ(good.callRaw(request(5, "ping")), R"({"id":5})");
  EXPECT_FALSE(p.wait(0ms).has_value());
}

}  // namespace
