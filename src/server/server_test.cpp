/*
 * Runs a real server on a loopback port inside the test process and checks its answers over raw
 * sockets. The fixture listens, then runs Serve on a background task, so tests can connect as soon
 * as start returns; TearDown shuts the server down and waits for that task before destroying it.
 * Most requests reach one echo handler, whose special paths throw, sleep or take the connection
 * over. Handlers that wait first raise a shared counter, which lets a test act only once they are
 * running. Timing checks compare steady-clock spans with bounds that leave slack for scheduling.
 */
#include "server/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "server/rawclient_testing.h"

using namespace tolvane;
using namespace tolvane::server;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::testing::RawClient;

namespace {

// Suspends the calling coroutine on a timer bound to its own executor, so the io_context thread
// stays free for other connections. A blocking sleep would hold one of the fixture's two threads.
asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Requests to /sleep and /takeover that have reached the handler, so a test can wait for them.
std::atomic<int> slowEntered{0};

// Polls the counter every 5 ms and gives up after 10 seconds, returning false, so a request that
// never arrives fails the test instead of hanging it.
bool waitForSlowHandlers(int n) {
  const auto deadline = Clock::now() + 10s;
  while (slowEntered.load() < n && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return slowEntered.load() >= n;
}

// Echoes what the server handed over; a few paths act differently.
asio::awaitable<Response> testHandler(Exchange& ex) {
  const Request& req = ex.request;
  std::string target{req.target()};
  if (target == "/throw") throw std::runtime_error("boom");
  // Counted before the wait below begins, so a test that sees the count knows the handler is
  // running and has not yet answered.
  if (target.rfind("/sleep", 0) == 0 || target == "/takeover") slowEntered++;
  // Skips the seven characters of "/sleep/" and reads the rest as milliseconds: /sleep/500 waits
  // 500 ms.
  if (target.rfind("/sleep", 0) == 0) co_await sleepFor(std::chrono::milliseconds(std::atoi(target.c_str() + 7)));
  if (target == "/takeover") {
    // From here the handler owns the connection: it writes the whole reply itself, and the empty
    // Response returned below is not what the client reads.
    beast::tcp_stream stream = ex.takeStream();
    co_await sleepFor(300ms);
    static constexpr std::string_view raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nmine!";
    co_await asio::async_write(stream, asio::buffer(raw), asio::use_awaitable);
    co_return Response{};
  }
  // The reply is method, target with its query, and body length, so a POST of "hello" to /echo?x=1
  // gives "POST /echo?x=1 5". An oversized body adds " too-large". Tests expect a newline after
  // this text, which textResponse supplies.
  std::string body = std::string(req.method_string()) + " " + target + " " + std::to_string(req.body().size()) +
                     (ex.bodyTooLarge ? " too-large" : "");
  co_return textResponse(req, http::status::ok, body);
}

// Owns one server per test. Calling start is the test's job, because settings and the head check
// have to be in place before Serve runs.
class ServerTest : public ::testing::Test {
 protected:
  void start(Settings settings = {}, HeadCheck check = {}, std::string mark = {}) {
    slowEntered = 0;
    // Overrides whatever the caller passed, so results do not depend on the machine's core count.
    settings.threads = 2;
    srv_ = New(testHandler, settings);
    // A mark passed without a check is ignored, so a test of the header limits must supply both.
    if (check) srv_->SetHeadCheck(std::move(check), std::move(mark));
    auto bound = srv_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.ok()) << bound.error().text();
    addr_ = *bound;
    port_ = std::atoi(addr_.c_str() + addr_.rfind(':') + 1);
    // Serve blocks, so it gets its own thread. The listener is already bound at this point, and
    // early connections wait in the kernel's queue until they are accepted.
    serveResult_ = std::async(std::launch::async, [this] { return srv_->Serve(); });
  }
  void TearDown() override {
    if (!srv_) return;
    (void)srv_->Shutdown(Clock::now() + 5s);
    // A test that has already taken Serve's result with get() leaves the future invalid, and
    // waiting on it again would be undefined.
    if (serveResult_.valid()) {
      ASSERT_EQ(serveResult_.wait_for(5s), std::future_status::ready);
    }
    srv_.reset();
  }
  std::unique_ptr<Server> srv_;
  std::string addr_;
  int port_ = 0;
  // Declared after srv_ and therefore destroyed before it. The destructor of a std::async future
  // waits for its task, so Serve has returned before the server goes, even when TearDown stops
  // early at its assertion.
  std::future<base::Status> serveResult_;
};

TEST_F(ServerTest, ListenPicksAFreePortAndServesRequests) {
  start();
  EXPECT_EQ(addr_.rfind("127.0.0.1:", 0), 0u);
  EXPECT_GT(port_, 0);
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send("POST /echo?x=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  auto r = c.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "POST /echo?x=1 5\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(ServerTest, KeepAliveFollowsTheRequestVersionAndConnectionHeader) {
  start();
  struct Case {
    const char* name;
    const char* request;
    bool stays;
  } cases[] = {
      {"1.1 default", "GET /a HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"1.1 close", "GET /a HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"1.0 default", "GET /a HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& tc : cases) {
    RawClient c(port_);
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    auto r = c.readReply();
    EXPECT_EQ(r.status, 200) << tc.name;
    // The first eight characters of the status line are the version, which has to match the
    // request's.
    EXPECT_EQ(r.head.substr(0, 8), std::string(tc.request).find("HTTP/1.0") != std::string::npos ? "HTTP/1.0" : "HTTP/1.1")
        << tc.name;
    if (tc.stays) {
      ASSERT_TRUE(c.send(tc.request)) << tc.name;
      EXPECT_EQ(c.readReply().status, 200) << tc.name << ": second request on the same connection";
    } else {
      EXPECT_TRUE(c.closedWithin(2000ms)) << tc.name;
    }
  }
}

// Both requests go out in one send, so bytes read beyond the first request must be kept and parsed
// as the second.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET /2 HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.readReply().body, "GET /1 0\n");
  EXPECT_EQ(c.readReply().body, "GET /2 0\n");
}

TEST_F(ServerTest, HeadAnswersHeadersOnly) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.readReply(5000ms, /*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "10");  // "HEAD /x 0\n"
  // The next reply starts right after the head: no body bytes were sent for HEAD.
  EXPECT_EQ(c.readReply().body, "GET /y 0\n");
}

// The cap is 1048576 bytes, 100000 in the hexadecimal of a chunk header. The chunked case sends
// one chunk of exactly that size and then a single byte, so it goes over only at the second chunk.
// The last case sits on the cap and must pass unflagged.
TEST_F(ServerTest, OversizedBodyReachesTheHandlerFlaggedThenTheConnectionCloses) {
  start();
  std::string big(maxBodyBytes + 1, 'x');
  struct Case {
    const char* name;
    std::string request;
    std::string want;
  } cases[] = {
      {"content-length", "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
       "POST /b 0 too-large\n"},
      {"chunked",
       "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + std::string(maxBodyBytes, 'y') +
           "\r\n1\r\nz\r\n0\r\n\r\n",
       "too-large"},
      {"exactly the cap",
       "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(maxBodyBytes) + "\r\n\r\n" +
           std::string(maxBodyBytes, 'x'),
       "POST /b 1048576\n"},
  };
  for (const auto& tc : cases) {
    RawClient c(port_);
    // Sends from a second thread because a megabyte may not fit in the socket buffers: a blocked
    // send on this thread would keep it from reading the reply. The send result is ignored, as the
    // server may close before taking everything.
    std::thread writer([&] { c.send(tc.request); });
    auto r = c.readReply();
    writer.join();
    EXPECT_EQ(r.status, 200) << tc.name;
    EXPECT_NE(r.body.find(tc.want), std::string::npos) << tc.name << ": " << r.body;
    bool tooLarge = tc.want.find("too-large") != std::string::npos;
    if (tooLarge) {
      EXPECT_EQ(r.header("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.closedWithin(5000ms)) << tc.name;
    } else {
      EXPECT_FALSE(c.closedWithin(200ms)) << tc.name;
    }
  }
}

// Refuses every path under /deny from the head alone.
std::optional<Response> denyCheck(const Request& head) {
  if (head.target().starts_with("/deny")) return textResponse(head, http::status::unauthorized, "unauthorized");
  return std::nullopt;
}

// A refused request that announced a body leaves the stream at an unknown place, since later bytes
// could be that body or a new request, so the connection must close. Without a body the next
// request starts cleanly and the connection stays. With Expect: 100-continue the first reply must
// already be the 401, not an interim 100.
TEST_F(ServerTest, AHeadCheckRefusesBeforeAnyBodyIsRead) {
  start({}, denyCheck);
  struct Case {
    const char* name;
    std::string request;  // only the head: a refusal must not wait for a body
    bool stays;           // the connection serves another request afterwards
  } cases[] = {
      {"declared body", "POST /deny HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n", false},
      {"chunked body", "POST /deny HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", false},
      {"expect continue", "PUT /deny HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\nExpect: 100-continue\r\n\r\n", false},
      {"no body", "GET /deny HTTP/1.1\r\nHost: h\r\n\r\n", true},
  };
  for (const auto& tc : cases) {
    RawClient c(port_);
    ASSERT_TRUE(c.send(tc.request)) << tc.name;
    auto r = c.readReply(3000ms);
    EXPECT_EQ(r.status, 401) << tc.name << ": " << r.head;
    EXPECT_EQ(r.body, "unauthorized\n") << tc.name;
    if (tc.stays) {
      ASSERT_TRUE(c.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
      EXPECT_EQ(c.readReply().body, "GET /ok 0\n") << tc.name;
    } else {
      EXPECT_EQ(r.header("Connection"), "close") << tc.name;
      EXPECT_TRUE(c.closedWithin(5000ms)) << tc.name;
    }
  }
  // A request that passes the check still has its body read in full and handed to the handler.
  RawClient ok(port_);
  ASSERT_TRUE(ok.send("POST /ok HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(ok.readReply().body, "POST /ok 5\n");
}

// The small limit is 32768 bytes. A 20000-byte pad fits under it; the 49152-byte pad does not, and
// passes only when the mark comes ahead of it. A mark placed after that pad lies beyond the first
// 32768 bytes and does not help. Even with the mark, a head over 1048576 bytes gets 431.
TEST_F(ServerTest, OnlyAHeadWithTheTrustedMarkMayBeLarge) {
  start({}, denyCheck, "secret-mark");
  const std::string pad(48 * 1024, 'p');
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"small", "GET /ok HTTP/1.1\r\nHost: h\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n", 200},
      {"large without the mark", "GET /ok HTTP/1.1\r\nHost: h\r\nX-Pad: " + pad + "\r\n\r\n", 431},
      {"large with the mark", "GET /ok HTTP/1.1\r\nHost: h\r\nCookie: t=secret-mark\r\nX-Pad: " + pad + "\r\n\r\n", 200},
      {"mark after the small limit", "GET /ok HTTP/1.1\r\nHost: h\r\nX-Pad: " + pad + "\r\nX-T: secret-mark\r\n\r\n", 431},
      {"beyond the large limit",
       "GET /ok HTTP/1.1\r\nHost: h\r\nX-T: secret-mark\r\nX-Pad: " + std::string(maxHeaderBytes + 10, 'p') + "\r\n\r\n",
       431},
  };
  for (const auto& tc : cases) {
    RawClient c(port_);
    std::thread writer([&] { c.send(tc.request); });
    auto r = c.readReply();
    writer.join();
    EXPECT_EQ(r.status, tc.status) << tc.name;
  }
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreRefusedWith503) {
  Settings s;
  s.maxConnections = 3;
  start(s);
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; i++) {
    held.push_back(std::make_unique<RawClient>(port_));
    // A request under way keeps its connection in the server's books.
    ASSERT_TRUE(held.back()->send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n"));
    // Waiting for the reply proves the server has accepted and counted this connection before the
    // next one opens; otherwise the extra client might not be the one over the limit.
    EXPECT_EQ(held.back()->readReply().status, 200);
  }
  RawClient extra(port_);
  ASSERT_TRUE(extra.connected());
  (void)extra.send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
  auto r = extra.readReply();
  EXPECT_EQ(r.status, 503) << r.head;
  EXPECT_EQ(r.body, "too many connections\n");
  EXPECT_TRUE(extra.closedWithin(2000ms));
  // One leaves, and the next connection is served again.
  held.pop_back();
  bool served = false;
  // The server notices the departed client in its own time, so early attempts may still get 503. A
  // refused connection is closed, so a retry needs a new client.
  for (auto deadline = Clock::now() + 5s; !served && Clock::now() < deadline;) {
    RawClient c(port_);
    (void)c.send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
    served = c.readReply().status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimReply) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("PUT /c HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // Read as a head without a body, since a 100 reply has none. The client holds "abc" back until
  // this arrives, so a server that waited for the body first would time the test out.
  auto interim = c.readReply(5000ms, true);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.send("abc"));
  EXPECT_EQ(c.readReply().body, "PUT /c 3\n");
}

// The body case would take 10 seconds to send 100 bytes at one per 100 ms, far above its 2-second
// maximum. It passes only if the 300 ms limit covers the whole request, not if each byte restarts
// the timer. The 250 ms minimum leaves 50 ms of tolerance.
TEST_F(ServerTest, SlowOrSilentClientsAreCutOffByTheReadAndIdleTimeouts) {
  Settings s;
  s.readTimeout = 300ms;
  s.idleTimeout = 600ms;
  start(s);
  struct Case {
    const char* name;
    std::string first;    // sent at once
    std::string trickle;  // then one byte every 100 ms
    std::chrono::milliseconds min, max;
  } cases[] = {
      {"silent after connect", "", "", 250ms, 2000ms},
      {"headers never finish", "GET / HTTP/1.1\r\n", "X-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 250ms, 2000ms},
      {"body trickles", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b'), 250ms, 2000ms},
  };
  for (const auto& tc : cases) {
    // Taken before the connection exists: the server's timer cannot start earlier.
    auto start = Clock::now();
    RawClient c(port_);
    c.send(tc.first);
    bool closed = false;
    for (char ch : tc.trickle) {
      if (!c.send(std::string(1, ch))) break;
      // Doubles as the 100 ms pause between bytes and as the check for a close.
      if (c.closedWithin(100ms)) {
        closed = true;
        break;
      }
    }
    if (!closed) closed = c.closedWithin(3000ms);
    auto took = Clock::now() - start;
    EXPECT_TRUE(closed) << tc.name;
    EXPECT_GE(took, tc.min) << tc.name;
    EXPECT_LE(took, tc.max) << tc.name;
  }

  // A kept-alive connection gets the idle timeout, not the read timeout, between requests. Times
  // are measured from before the request: the server's idle wait cannot start earlier, however
  // late this thread reads the reply.
  RawClient c(port_);
  auto idleStart = Clock::now();
  ASSERT_TRUE(c.send("GET /k HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(c.readReply().status, 200);
  // Probes until 400 ms after the start, past the 300 ms read timeout but short of the 600 ms idle
  // timeout, so a connection still open here shows which of the two applies.
  EXPECT_FALSE(c.closedWithin(std::chrono::duration_cast<std::chrono::milliseconds>(idleStart + 400ms - Clock::now())))
      << "closed before the idle timeout";
  EXPECT_TRUE(c.closedWithin(2000ms));
  EXPECT_GE(Clock::now() - idleStart, 550ms);
}

TEST_F(ServerTest, AThrowingHandlerAnswers500AndTheServerCarriesOn) {
  std::vector<std::string> logged;
  std::mutex mu;
  // The sink runs on server threads while the test thread owns the vector, hence the mutex.
  base::setLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged.emplace_back(l);
  });
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.readReply();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "internal server error\n");
  // The same connection is reused: an exception in a handler costs that request a 500, not the
  // connection.
  ASSERT_TRUE(c.send("GET /after HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_EQ(c.readReply().status, 200);
  // Removed while the vector and mutex still exist, because the lambda holds references to both
  // and TearDown runs after they are gone.
  base::setLogSink(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "server: handler for GET /throw failed: boom");
}

// The blank line completes the head, so the 400 comes from parsing and not from a timeout. The
// close follows because no reliable start of a next request can be found after it.
TEST_F(ServerTest, MalformedRequestsGet400AndAClose) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("NOT A REQUEST\r\n\r\n"));
  auto r = c.readReply();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(c.closedWithin(2000ms));
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInProgressButNotForTakenOverConnections) {
  start();
  RawClient idle(port_);
  ASSERT_TRUE(idle.send("GET /i HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(idle.readReply().status, 200);
  RawClient busy(port_);
  ASSERT_TRUE(busy.send("GET /sleep/500 HTTP/1.1\r\nHost: h\r\n\r\n"));
  RawClient taken(port_);
  ASSERT_TRUE(taken.send("GET /takeover HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Both requests must be inside the handler before Shutdown starts; one still on its way could be
  // closed as an idle connection.
  ASSERT_TRUE(waitForSlowHandlers(2));

  auto start = Clock::now();
  base::Status st = srv_->Shutdown(start + 5s);
  auto took = Clock::now() - start;
  EXPECT_TRUE(st.ok()) << st.error().text();
  // The sleep began before the clock was read, so part of its 500 ms may be gone already; 300 ms
  // allows for that.
  EXPECT_GE(took, 300ms) << "did not wait for the sleeping request";
  EXPECT_LT(took, 3s);

  EXPECT_TRUE(idle.closedWithin(1000ms)) << "idle keep-alive connection left open";
  auto r = busy.readReply();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "GET /sleep/500 0\n");
  // An HTTP/1.1 request would normally keep its connection, so this header shows that a reply
  // finished during shutdown announces the close.
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(busy.closedWithin(1000ms));
  // The taken-over connection is still served by its new owner.
  auto t = taken.readReply();
  EXPECT_EQ(t.body, "mine!");

  ASSERT_EQ(serveResult_.wait_for(5s), std::future_status::ready);
  // Empties the future, which is why TearDown checks valid() before waiting.
  base::Status served = serveResult_.get();
  ASSERT_FALSE(served.ok());
  EXPECT_TRUE(served.error().is(ErrServerClosed));
  RawClient late(port_);
  EXPECT_FALSE(late.connected()) << "still accepting after Shutdown";
}

// The handler sleeps 2000 ms against a 300 ms deadline, so Shutdown must return an error early.
// Giving up does not cancel the request: its reply still arrives, and TearDown then calls Shutdown
// a second time.
TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  start();
  RawClient busy(port_);
  ASSERT_TRUE(busy.send("GET /sleep/2000 HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(waitForSlowHandlers(1));
  auto start = Clock::now();
  EXPECT_FALSE(srv_->Shutdown(start + 300ms).ok());
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(busy.readReply().status, 200);  // it still finishes
}

// Server and client share this process, so its descriptor table in Linux's /proc lists the sockets
// of both. Without the close-on-exec flag, a program started by the process would inherit them and
// could keep the port or a connection open.
TEST_F(ServerTest, EverySocketOfTheServerIsCloseOnExec) {
  start();
  RawClient c(port_);
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_EQ(c.readReply().status, 200);  // the accepted socket now exists
  DIR* d = opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  int sockets = 0;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips "." and ".." and the descriptor that opendir itself uses for this listing.
    if (e->d_name[0] == '.' || fd == dirfd(d)) continue;
    char link[256];
    // readlink does not terminate the string, so one byte of the buffer is kept for the zero added
    // below.
    ssize_t n = readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), link, sizeof link - 1);
    if (n <= 0) continue;
    link[n] = 0;
    if (std::string_view(link).rfind("socket:", 0) != 0) continue;
    sockets++;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "socket descriptor " << fd << " is inherited by children";
  }
  closedir(d);
  EXPECT_GE(sockets, 3);  // listener, accepted connection, the test's client
}

TEST(ServerStandalone, ServeBeforeListenIsRefusedAndListenErrorsAreReported) {
  auto srv = New(testHandler);
  base::Status st = srv->Serve();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "server: Serve called before Listen");

  // The addresses fail in different ways: no port at all, a port above 65535, and a port that is
  // not a number. The same server then tries again below, so a failed Listen must leave it usable.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "127.0.0.1:x"}) {
    EXPECT_FALSE(srv->Listen(bad).ok()) << bad;
  }
  auto taken = New(testHandler);
  auto a = taken->Listen("127.0.0.1:0");
  ASSERT_TRUE(a.ok());
  // The other server only listens and never serves; holding the bound port is enough to make this
  // bind fail.
  auto again = srv->Listen(*a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), "listen tcp " + *a + ": bind: Address already in use");
}

TEST(ServerStandalone, SetHandlerReplacesTheHandlerForLaterRequests) {
  auto srv =
      New([](Exchange& ex) -> asio::awaitable<Response> { co_return textResponse(ex.request, http::status::ok, "old"); });
  auto a = srv->Listen("[::1]:0");
  if (!a.ok()) GTEST_SKIP() << "no IPv6 loopback: " << a.error().text();
  EXPECT_EQ(a->rfind("[::1]:", 0), 0u);
  // Replaced after Listen but before Serve, so the request below must be answered by the new
  // handler.
  srv->SetHandler(
      [](Exchange& ex) -> asio::awaitable<Response> { co_return textResponse(ex.request, http::status::ok, "new"); });
  auto served = std::async(std::launch::async, [&] { return srv->Serve(); });
  int port = std::atoi(a->c_str() + a->rfind(':') + 1);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // HTTP/1.0 without keep-alive makes the server close after its reply, which ends the receive
  // loop below with a zero-length read.
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[1024];
  pollfd p{fd, POLLIN, 0};
  // Waits at most 5 seconds for more data each time, so a silent server ends the loop and fails
  // the check on what was received.
  while (::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Matching from the blank line onward ties "new" to the start of the body, so the same word in a
  // header would not count.
  EXPECT_NE(got.find("\r\n\r\nnew\n"), std::string::npos) << got;
  (void)srv->Shutdown(Clock::now() + 2s);
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
}

}  // namespace
