// The service's control client against a scripted peer (for what a real host never does on
// purpose: answering out of order, another protocol) and against the real host in this process.
#include "holdfast/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "holdfast/host.h"
#include "holdfast/host_testing.h"
#include "holdfast/spawn.h"
#include "hostwire/fd_io.h"

using namespace tolvane;
using namespace std::chrono_literals;
using holdfast::testing::eventually;
using Clock = std::chrono::steady_clock;

namespace {

// mkdtemp rewrites the six X's in place, which is why the template is a writable array and not a
// pointer to a literal. The short /tmp prefix keeps socket paths small (22 characters with
// "/s.sock"), well inside sun_path. Removing the directory is left to the caller.
std::string tempDir() {
  char tmpl[] = "/tmp/hfc-XXXXXX";
  return ::mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

// A peer that accepts one connection and runs `script` on it (a blocking descriptor with a 10 s
// receive timeout), then closes it.
class ScriptedHost {
 public:
  // Bind and listen run on the constructing thread, before the accept thread exists, so a Dial
  // made right after construction finds a listening socket even if accept has not been reached
  // yet.
  explicit ScriptedHost(std::function<void(int fd, hostwire::Decoder& dec)> script) {
    dir_ = tempDir();
    path_ = dir_ + "/s.sock";
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    // The thread holds its own copy of `script`, but what the script captured by reference must
    // outlive the join in the destructor. Tests therefore declare their promises before the host.
    thread_ = std::thread([this, script] {
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      // Bounds a script's blocked read, so the join in the destructor cannot wait forever on a
      // client that stays connected and silent.
      holdfast::setReadDeadline(fd, 10000ms);
      hostwire::Decoder dec;
      script(fd, dec);
      ::close(fd);
    });
  }
  // The order matters: shutdown wakes an accept that no client ever reached, join waits for the
  // script to finish, and only then is the descriptor closed, so its number cannot be reused while
  // the thread still needs it.
  ~ScriptedHost() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
  int lfd_ = -1;
  std::thread thread_;
};

// ASSERT_TRUE returns from this helper alone: a failed write is recorded as a test failure, but
// the calling script runs on.
void send(int fd, std::string_view s) { ASSERT_TRUE(hostwire::writeAllFd(fd, s).ok()); }
// A failed read or parse yields a default Request, so a script carries on to its end instead of
// stopping halfway; the test's own expectations then show the failure.
hostwire::Request readRequest(int fd, hostwire::Decoder& dec) {
  auto l = hostwire::ReadLine(hostwire::FdReader{fd}, dec);
  if (!l) return {};
  auto r = hostwire::parseRequest(*l);
  return r ? *r : hostwire::Request{};
}

// The script reads once more after its hello, so a service that answered before checking the
// protocol would show up as "got: ..." where the test wants "EOF".
TEST(ClientTest, HelloOfAnotherProtocolIsRefusedAndTheServiceSaysNothing) {
  std::promise<std::string> after;
  ScriptedHost host([&](int fd, hostwire::Decoder& dec) {
    send(fd, "{\"hello\":2,\"host\":\"future\"}\n");
    auto l = hostwire::ReadLine(hostwire::FdReader{fd}, dec);
    after.set_value(l ? "got: " + *l : l.error().text());
  });
  auto c = holdfast::Client::Dial(host.path(), "svc");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "host speaks protocol 2 and this service speaks 1; leaving it alone");
  EXPECT_TRUE(holdfast::isProtocolMismatch(c.error()));
  auto f = after.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "EOF");  // the service closed without a hello of its own
}

// The script sends nothing, so Dial has to end by its own 5 s hello limit.
TEST(ClientTest, SilentHostFailsTheHelloWithinItsLimit) {
  ScriptedHost host([](int fd, hostwire::Decoder&) {
    char c;
    (void)!::read(fd, &c, 1);  // waits for the service to give up
  });
  auto t0 = Clock::now();
  auto c = holdfast::Client::Dial(host.path(), "svc");
  auto took = Clock::now() - t0;
  ASSERT_FALSE(c.ok());
  // rfind with position 0 can match only at the start, which makes this a prefix test; what
  // follows the prefix is left open.
  EXPECT_EQ(c.error().text().rfind("reading the host's hello: ", 0), 0u) << c.error().text();
  EXPECT_GE(took, 4500ms);
  // The bound lies below the script's 10 s receive timeout, so a Dial that ended merely because
  // the peer closed would fail here.
  EXPECT_LT(took, 8s);
}

TEST(ClientTest, ResponsesAreMatchedByNumberInEitherOrder) {
  std::promise<std::string> serviceHello;
  ScriptedHost host([&](int fd, hostwire::Decoder& dec) {
    send(fd, "{\"hello\":1,\"host\":\"h\"}\n");
    auto l = hostwire::ReadLine(hostwire::FdReader{fd}, dec);
    serviceHello.set_value(l ? *l : "");
    // Both requests are read before either is answered, which works only if the client lets two be
    // outstanding at once. Kill and List come from separate threads, so `a` may be either; the
    // answers are built from the verb and do not depend on the arrival order.
    hostwire::Request a = readRequest(fd, dec);
    hostwire::Request b = readRequest(fd, dec);
    // Answer the second first; each answer names its request's session so the caller can tell.
    for (const auto* r : {&b, &a}) {
      hostwire::Response resp;
      resp.ID = r->ID;
      if (r->Verb == "kill") resp.Error = "no such session: " + r->Session;
      if (r->Verb == "list") {
        hostwire::SessionInfo info;
        info.ID = "listed";
        info.PID = 42;
        info.Alive = true;
        resp.Sessions.push_back(info);
      }
      send(fd, hostwire::encodeLine(resp));
    }
    // An answer to nothing is dropped without harm.
    send(fd, "{\"id\":77,\"error\":\"stray\"}\n");
    // Read after the stray answer has gone out, so the client meets id 77 before the real answer
    // to this request. The connection carries three requests in all, far from that number.
    hostwire::Request c = readRequest(fd, dec);
    hostwire::Response ok;
    ok.ID = c.ID;
    send(fd, hostwire::encodeLine(ok));
  });
  auto c = holdfast::Client::Dial(host.path(), "svc-1.2");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->Hello().Host, "h");
  auto sh = serviceHello.get_future();
  ASSERT_EQ(sh.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(sh.get(), R"({"hello":1,"service":"svc-1.2"})");

  // launch::async forces real threads. Each call blocks until the script has read both requests,
  // so running them one after the other would stall.
  auto killed = std::async(std::launch::async, [&] { return (*c)->Kill("abc"); });
  auto listed = std::async(std::launch::async, [&] { return (*c)->List(); });
  ASSERT_EQ(killed.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(listed.wait_for(10s), std::future_status::ready);
  base::Status k = killed.get();
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().text(), "no such session: abc");
  auto l = listed.get();
  ASSERT_TRUE(l.ok()) << l.error().text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].ID, "listed");
  EXPECT_EQ((*l)[0].PID, 42);
  EXPECT_TRUE((*c)->Resize("x", 10, 10).ok());  // the stray answer did not take this one's place
}

// The script takes three requests and answers none, so the calls can end only through Close; the
// Kill afterwards covers the path where the connection is already closed.
TEST(ClientTest, CloseFailsEveryWaitingAndEveryLaterRequest) {
  std::promise<void> threeRead;
  ScriptedHost host([&](int fd, hostwire::Decoder& dec) {
    send(fd, "{\"hello\":1,\"host\":\"h\"}\n");
    (void)hostwire::ReadLine(hostwire::FdReader{fd}, dec);
    for (int i = 0; i < 3; i++) readRequest(fd, dec);
    threeRead.set_value();
    char c;
    (void)!::read(fd, &c, 1);  // never answers
  });
  auto c = holdfast::Client::Dial(host.path(), "svc");
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::vector<std::future<base::Status>> calls;
  for (int i = 0; i < 3; i++) {
    // `i` is captured by value because the loop changes it while the tasks are starting.
    calls.push_back(std::async(std::launch::async, [&, i] { return (*c)->Interrupt("s" + std::to_string(i)); }));
  }
  // Waiting until the peer has read all three makes sure they are truly outstanding when Close
  // runs; otherwise some could be refused as later requests and the waiting case would go
  // untested.
  auto tr = threeRead.get_future();
  ASSERT_EQ(tr.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE((*c)->Close().ok());
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    base::Status s = f.get();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().text(), "connection to the pty host is closed");
  }
  base::Status later = (*c)->Kill("s");
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().text(), "connection to the pty host is closed");
}

TEST(ClientTest, HostThatGoesAwayFailsWaitersWithTheReadersError) {
  ScriptedHost host([&](int fd, hostwire::Decoder& dec) {
    send(fd, "{\"hello\":1,\"host\":\"h\"}\n");
    (void)hostwire::ReadLine(hostwire::FdReader{fd}, dec);
    // Taking the request off the socket matters beyond the order: on Linux, closing a unix stream
    // socket with unread bytes gives the peer a connection reset, not the end of stream this test
    // expects.
    readRequest(fd, dec);  // and then the connection ends unanswered
  });
  auto c = holdfast::Client::Dial(host.path(), "svc");
  ASSERT_TRUE(c.ok()) << c.error().text();
  auto w = (*c)->Write("s", "abc");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "EOF");
  // A request made after the end gets the stored reason, "EOF", and not the text reserved for
  // Close.
  auto again = (*c)->List();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "EOF");
}

TEST(ClientTest, DialOfNoSocketFailsAtOnce) {
  auto t0 = Clock::now();
  auto c = holdfast::Client::Dial("/tmp/hfc-no-such-dir/x.sock", "svc");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().errnoValue(), ENOENT) << c.error().text();
  // A missing socket is reported straight away, without using up the 5 s connect limit.
  EXPECT_LT(Clock::now() - t0, 1s);
}

// The host in this process starts terminals with $SHELL: pin it, so every run tests the same
// shell. Set before any test starts a thread.
const bool shellIsBash = (::setenv("SHELL", "/bin/bash", 1), true);

// The real host, served in this process.
class LiveHost : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tempDir();
    path_ = dir_ + "/h.sock";
    holdfast::Options opts;
    opts.Version = "live-1";
    host_ = std::make_unique<holdfast::Host>(opts);
    auto l = holdfast::Listen(path_, io_.get_executor());
    ASSERT_TRUE(l.ok()) << l.error().text();
    listener_ = std::move(*l);
    // A coroutine lambda reads its captures through the closure object. co_spawn is therefore
    // handed the callable, not the result of calling it, and keeps its copy alive while the
    // coroutine runs.
    auto serve = [this]() -> boost::asio::awaitable<void> {
      (void)co_await host_->Serve(*listener_);
      served_ = true;
    };
    boost::asio::co_spawn(io_, serve, boost::asio::detached);
    // Started after the spawn, because run() returns at once when the context has no work.
    thread_ = std::thread([this] { io_.run(); });
  }
  // Sessions are killed through dispatch directly, without a connection, and each kill returns
  // once its process is gone. Connections must reach zero too, which relies on the test body
  // having already dropped its client.
  void TearDown() override {
    hostwire::Response list = host_->dispatch(holdfast::testing::request(1, "list"));
    for (auto& s : list.Sessions) (void)host_->dispatch(holdfast::testing::request(2, "kill", s.ID));
    // Shutdown comes before closing the listener: Serve treats a failed accept as a normal end
    // only when the shutdown has already fired. The close itself is posted to Serve's executor, so
    // the io thread must still be running here.
    host_->Shutdown();
    host_->closeListener();
    // The accept loop must have returned before the host goes: its frame refers to the host.
    EXPECT_TRUE(eventually([&] { return host_->conns() == 0 && served_.load(); }));
    io_.stop();
    thread_.join();
    listener_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string dir_, path_;
  // Members are destroyed in reverse order, so the host outlives `io_`: coroutine frames that the
  // context destroys may still refer to it.
  std::unique_ptr<holdfast::Host> host_;
  boost::asio::io_context io_;
  std::unique_ptr<holdfast::Listener> listener_;
  std::thread thread_;
  std::atomic<bool> served_{false};
};

// Writes are answered on the connection itself while lists go through the host's pool, so answers
// can overtake each other. Four threads with 50 rounds of two calls make 400 round trips that must
// each find their own caller.
TEST_F(LiveHost, ManyThreadsShareOneConnection) {
  auto c = holdfast::Client::Dial(path_, "svc");
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_EQ((*c)->Hello().Host, "live-1");
  ASSERT_TRUE((*c)->Open("s1", "cat", "/", 80, 24, {"PATH=/usr/bin:/bin", "TERM=dumb"}).ok());
  base::Status dup = (*c)->Open("s1", "cat", "/", 80, 24, {"PATH=/usr/bin:/bin"});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "session already exists");
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        if (!(*c)->Write("s1", "x").ok()) failures++;
        if (!(*c)->List().ok()) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = (*c)->List();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_GT((*list)[0].PID, 0);
  // The host drops the id from its table before it ends the process and answers after both, so the
  // write that follows cannot find the session.
  ASSERT_TRUE((*c)->Kill("s1").ok());
  base::Status gone = (*c)->Write("s1", "x");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "no such session: s1");
}

// A stand-in for the host program that records how it was started and then stays or exits.
std::string writeScript(const std::string& dir, const std::string& body) {
  std::string path = dir + "/fakehost";
  // The stream is a temporary, so the script is flushed and closed by the end of this statement; a
  // file still open for writing could not be executed.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0700);
  return path;
}

// A missing file reads as an empty string, which lets callers poll a log that does not exist yet.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SpawnTest, StartsTheHostWithExactlyItsFourArgumentsAndItsLog) {
  std::string dir = tempDir();
  struct Case {
    std::chrono::seconds idle;
    const char* text;
  };
  for (Case tc : {Case{300s, "5m0s"}, Case{90s, "1m30s"}, Case{0s, "0s"}}) {
    std::string socket = dir + "/h.sock";
    ::unlink((socket + ".log").c_str());
    // The script reports its arguments on stdout, one line on stderr, and "stdin-empty" when
    // reading its input meets end of file at once. One log thus shows the arguments, both output
    // streams and the empty input.
    std::string bin = writeScript(dir, "for a in \"$@\"; do echo \"arg:$a\"; done\necho err >&2\n"
                                       "read x || echo stdin-empty\n");
    ASSERT_TRUE(holdfast::Spawn(bin, socket, tc.idle).ok());
    std::string want = "arg:-socket\narg:" + socket + "\narg:-idle\narg:" + tc.text + "\nerr\nstdin-empty\n";
    // Compared as a whole, so an extra argument or a missing one fails too. It is polled because
    // the script writes at its own pace after Spawn returns.
    EXPECT_TRUE(eventually([&] { return slurp(holdfast::LogPath(socket)) == want; }, 5s))
        << slurp(holdfast::LogPath(socket));
    struct stat st {};
    ASSERT_EQ(::stat(holdfast::LogPath(socket).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The log is appended to, never truncated.
  std::string socket = dir + "/h.sock";
  std::string bin = writeScript(dir, "echo second\n");
  ASSERT_TRUE(holdfast::Spawn(bin, socket, 1s).ok());
  // The last loop case left "stdin-empty" as the final line, so finding "second" directly behind
  // it shows that the old content was kept.
  EXPECT_TRUE(
      eventually([&] { return slurp(holdfast::LogPath(socket)).find("stdin-empty\nsecond\n") != std::string::npos; }, 5s));
  std::system(("rm -rf '" + dir + "'").c_str());
}

// The failed exec is reported by Spawn itself, with the program's path, and not left to be found
// in the log.
TEST(SpawnTest, MissingProgramFailsTheStart) {
  std::string dir = tempDir();
  base::Status st = holdfast::Spawn(dir + "/nope", dir + "/h.sock", 1s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "starting " + dir + "/nope: No such file or directory");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SpawnTest, TailLogKeepsTheLastFiveLines) {
  std::string dir = tempDir();
  std::string socket = dir + "/h.sock";
  EXPECT_EQ(holdfast::tailLog(socket), "");  // no log at all
  struct Case {
    const char* log;
    const char* tail;
  };
  // Lines are trimmed, blank ones dropped and the rest joined with "; ". Seven lines keep 3 to 7,
  // and a log of nothing but spaces gives the same empty result as no log.
  for (Case tc : {Case{"\n  one\ntwo  \n\n", "one; two"}, Case{"1\n2\n3\n4\n5\n6\n7\n", "3; 4; 5; 6; 7"},
                  Case{"only", "only"}, Case{"   \n", ""}}) {
    std::ofstream(holdfast::LogPath(socket), std::ios::trunc) << tc.log;
    EXPECT_EQ(holdfast::tailLog(socket), tc.tail) << tc.log;
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SpawnTest, ConnectToAHostThatDiesQuotesItsLog) {
  std::string dir = tempDir();
  std::string bin = writeScript(dir, "for i in 1 2 3 4 5 6; do echo \"line $i\"; done\nexit 3\n");
  auto t0 = Clock::now();
  auto c = holdfast::Connect(bin, dir + "/h.sock", "svc", 1s);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(c.ok());
  const std::string& t = c.error().text();
  EXPECT_EQ(t.rfind("the host started but would not answer: dial unix " + dir + "/h.sock: ", 0), 0u) << t;
  EXPECT_NE(t.find("(log: line 2; line 3; line 4; line 5; line 6)"), std::string::npos) << t;
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 15s);
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(SpawnTest, ConnectDoesNotStartASecondHostBesideAnotherProtocol) {
  std::string dir = tempDir();
  std::string marker = dir + "/started";
  std::string bin = writeScript(dir, "touch " + marker + "\n");
  // This peer serves a single connection, so a second dial would get no hello and end in a
  // different error: the expected text also shows that Connect stopped at the first refusal.
  ScriptedHost host([](int fd, hostwire::Decoder&) { send(fd, "{\"hello\":3}\n"); });
  auto c = holdfast::Connect(bin, host.path(), "svc", 1s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().text(), "host speaks protocol 3 and this service speaks 1; leaving it alone");
  // Starting a host opens its log before anything else, so an attempt shows at once; a started
  // script gets a moment to leave its mark too.
  EXPECT_NE(::access(holdfast::LogPath(host.path()).c_str(), F_OK), 0) << "a host start was attempted";
  std::this_thread::sleep_for(200ms);
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a host was started";
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
