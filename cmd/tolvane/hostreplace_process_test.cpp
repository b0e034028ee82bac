// A PTY host that dies under the service, with the real holdfast: its terminals end, the loss is
// told once with the sessions it took along, and the next terminal starts in a new host, or in
// this process when no host can be had.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/process_testing.h"
#include "holdfast/backend.h"
#include "holdfast/host_testing.h"
#include "holdfast/spawn.h"
#include "pty/manager.h"

using namespace tolvane;
using namespace std::chrono_literals;
using holdfast::testing::eventually;
using holdfast::testing::shellConfig;

namespace {

// The host runs terminals with $SHELL: pin it. Set before any test starts a thread or a program.
const bool shellIsBash = (::setenv("SHELL", "/bin/bash", 1), true);

bool processExists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

class HostReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  void TearDown() override {
    backend_.reset();
    // Every host this test started, by the pids of their ready lines: their terminals first.
    for (int pid : hostPids()) {
      if (!processExists(pid)) continue;
      if (auto c = holdfast::Client::Dial(socket_, "test"); c) {
        if (auto l = (*c)->List(); l) {
          for (auto& s : *l) (void)(*c)->Kill(s.ID);
        }
      }
      ::kill(pid, SIGKILL);
    }
  }

  std::vector<int> hostPids() {
    std::vector<int> out;
    std::string log = base::testing::readFile(holdfast::LogPath(socket_));
    for (std::size_t at = log.find("holdfast ready socket="); at != std::string::npos;
         at = log.find("holdfast ready socket=", at + 1)) {
      auto p = log.find(" pid=", at);
      if (p != std::string::npos) out.push_back(std::atoi(log.c_str() + p + 5));
    }
    return out;
  }

  base::Result<std::shared_ptr<holdfast::Client>> connect(const std::string& binary = HOLDFAST_BIN) {
    auto c = holdfast::Connect(binary, socket_, "test", 30s);
    if (!c) return c.error();
    return c->client;
  }

  // A backend on a fresh host whose replacement starts `replacementBinary`.
  void start(const std::string& replacementBinary = HOLDFAST_BIN) {
    auto first = connect();
    ASSERT_TRUE(first.ok()) << first.error().text();
    holdfast::Replacement r;
    r.reconnect = [this, replacementBinary] {
      std::lock_guard l(mu_);
      reconnects_++;
      return connect(replacementBinary);
    };
    r.lost = [this](const base::Error& why, const std::vector<std::string>& ids) {
      std::lock_guard l(mu_);
      losses_.push_back({why.text(), ids});
    };
    r.givenUp = [this](const base::Error& why) {
      std::lock_guard l(mu_);
      givenUp_.push_back(why.text());
    };
    backend_ = holdfast::NewBackend(socket_, *first, r);
  }

  // Reads until `want` shows (empty: until the output ends), within `limit`; whether it did.
  static bool readUntil(pty::Pty& p, const std::string& want, std::chrono::seconds limit = 10s) {
    holdfast::testing::PtyRead r = holdfast::testing::readPtyUntil(p, want, limit);
    if (r.timedOut) return false;
    return want.empty() ? r.end.has_value() : r.found;
  }

  struct Loss {
    std::string why;
    std::vector<std::string> ids;
  };
  std::vector<Loss> losses() {
    std::lock_guard l(mu_);
    return losses_;
  }

  base::testing::TempDir tmp_{"hfr"};
  std::string dir_ = tmp_.path(), socket_ = dir_ + "/h.sock";
  std::shared_ptr<holdfast::Backend> backend_;
  std::mutex mu_;
  std::vector<Loss> losses_;
  std::vector<std::string> givenUp_;
  int reconnects_ = 0;
};

TEST_F(HostReplaceTest, ALostHostEndsItsTerminalsAndTheNextOneStartsInANewHost) {
  start();
  std::vector<std::string> ids{"a1", "b2", "c3"};
  std::vector<std::shared_ptr<pty::Pty>> ptys;
  for (const auto& id : ids) {
    auto p = backend_->Open(id, shellConfig("echo up-" + id + "; exec sleep 600"));
    ASSERT_TRUE(p.ok()) << p.error().text();
    ASSERT_TRUE(readUntil(**p, "up-" + id));
    ptys.push_back(*p);
  }
  std::vector<int> pids = hostPids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);

  for (auto& p : ptys) EXPECT_TRUE(readUntil(*p, "", 5s)) << "every terminal of the lost host ends";
  ASSERT_TRUE(eventually([&] { return !losses().empty(); }, 5s));
  std::vector<std::string> lost = losses()[0].ids;
  std::sort(lost.begin(), lost.end());
  EXPECT_EQ(lost, ids);
  EXPECT_FALSE(losses()[0].why.empty());
  // Killing a terminal of the lost host has nothing left to do.
  EXPECT_TRUE(backend_->Kill("a1").ok());

  auto started = std::chrono::steady_clock::now();
  auto fresh = backend_->Open("d4", shellConfig("echo fresh; exec sleep 600"));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text();
  ASSERT_TRUE(readUntil(**fresh, "fresh"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  pids = hostPids();
  ASSERT_EQ(pids.size(), 2u) << "a second host was started";
  EXPECT_TRUE(processExists(pids[1]));
  EXPECT_GT((*fresh)->Pid(), 0);
  auto running = backend_->Running();
  ASSERT_TRUE(running.ok()) << running.error().text();
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].ID, "d4");
  // One more terminal goes to the same new host: the replacement happened once.
  auto again = backend_->Open("e5", shellConfig("exec sleep 600"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(hostPids().size(), 2u);
  std::lock_guard l(mu_);
  EXPECT_EQ(reconnects_, 1);
  EXPECT_EQ(losses_.size(), 1u);
  EXPECT_TRUE(givenUp_.empty());
}

TEST_F(HostReplaceTest, WithNoHostToBeHadTerminalsRunInThisProcessFromThenOn) {
  const std::string missing = dir_ + "/no-holdfast";
  start(missing);
  pty::Manager manager([] { return pty::EnvList{"PATH=/usr/bin:/bin", "TERM=dumb", "HOME=/tmp"}; });
  manager.SetBackend(backend_);
  std::vector<int> pids = hostPids();
  ASSERT_EQ(pids.size(), 1u);
  ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return !losses().empty(); }, 5s));

  auto direct = backend_->Open("x", shellConfig("exec sleep 600"));
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(direct.error().is(pty::ErrNoBackend)) << direct.error().text();
  EXPECT_NE(direct.error().text().find("starting " + missing), std::string::npos) << direct.error().text();

  // The manager answers by dropping the backend and running the terminal itself.
  auto s = manager.Create("y", "echo here; exec sleep 600", "/", {}, 80, 24);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(manager.Backend(), nullptr);
  int pid = (*s)->PID();
  ASSERT_GT(pid, 0);
  std::string stat = base::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  int ppid = std::atoi(stat.substr(stat.rfind(')') + 4).c_str());
  EXPECT_EQ(ppid, ::getpid()) << "the terminal is this process's own child";
  manager.StopEverything();
  std::lock_guard l(mu_);
  EXPECT_EQ(reconnects_, 1) << "no host is tried again after one could not be had";
  ASSERT_EQ(givenUp_.size(), 1u);
  EXPECT_NE(givenUp_[0].find("starting " + missing), std::string::npos) << givenUp_[0];
}

}  // namespace
