/*
 * Runs the proxy over loopback sockets between a raw client and a small upstream server. The
 * upstream handler chooses its behaviour from the request: an echo of what it received, a slow
 * chunked stream or an upgraded echo connection. The tests judge the proxy by the bytes the client
 * gets and by when they arrive, covering plain requests, streaming, upgrades and an upstream that
 * cannot be reached.
 */
#include "devproxy.h"

// g++ 12 inlines Asio's coroutine frame allocator into the long handler below and then cannot see
// that its aligned_alloc is released by the matching free: a false alarm.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "server/rawclient_testing.h"
#include "server/server.h"

using namespace tolvane;
using namespace tolvane::service;
using server::testing::RawClient;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = server::asio;

namespace {

// A server on a free loopback port, served from a thread, shut down at the end of the test.
struct Running {
  // Listen comes before the serving thread starts, so the port is known once the constructor
  // returns. A failure throws because the ASSERT macros contain a return and cannot be used in a
  // constructor.
  explicit Running(server::Handler h) : srv(server::New(std::move(h), {.threads = 2})) {
    auto a = srv->Listen("127.0.0.1:0");
    if (!a.ok()) throw std::runtime_error(a.error().text());
    addr = *a;
    port = std::atoi(addr.c_str() + addr.rfind(':') + 1);
    served = std::async(std::launch::async, [this] { return srv->Serve(); });
  }
  ~Running() {
    (void)srv->Shutdown(Clock::now() + 3s);
    served.wait_for(5s);
  }
  std::unique_ptr<server::Server> srv;
  std::string addr;
  int port = 0;
  // Declared last, so destroyed first: a future from std::async waits in its destructor for Serve
  // to return, while srv still exists.
  std::future<base::Status> served;
};

// Suspends only the coroutine, leaving the server's thread free for other work.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// The stand-in dev server: echoes the request, streams /stream slowly, and turns an Upgrade
// request into a raw echo connection.
asio::awaitable<server::Response> upstreamHandler(server::Exchange& ex) {
  const server::Request& req = ex.request;
  std::string target{req.target()};
  if (target == "/stream") {
    auto s = ex.takeStream();
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    // Chunk size 6 counts "first" and its newline. The temporary string lives until the whole
    // co_await expression ends, so the buffer stays valid while the write is suspended.
    co_await asio::async_write(s, asio::buffer(std::string("6\r\nfirst\n\r\n")), asio::use_awaitable);
    co_await pause(2000ms);
    co_await asio::async_write(s, asio::buffer(std::string("5\r\nlast\n\r\n0\r\n\r\n")), asio::use_awaitable);
    co_return server::Response{};
  }
  if (req.find(server::http::field::upgrade) != req.end()) {
    auto s = ex.takeStream();
    std::string head = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::use_awaitable);
    char buf[256];
    for (;;) {
      // as_tuple returns the error instead of throwing it, so a closed connection simply ends the
      // loop.
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      co_await asio::async_write(s, asio::buffer(buf, n), asio::use_awaitable);
    }
    co_return server::Response{};
  }
  // The echo lists what arrived here, so a test can see what the proxy kept or added. Status 201
  // and X-Upstream show that the answer came from this handler.
  std::string seen = std::string(req.method_string()) + " " + target + "\n";
  for (const auto& f : req) seen += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
  seen += "body=" + req.body();
  server::Response res = server::textResponse(req, server::http::status::created, seen);
  res.set("X-Upstream", "yes");
  co_return res;
}

TEST(DevProxy, ForwardsTheRequestUnchangedAndClosesAfterTheAnswer) {
  // Locals are destroyed in reverse order, so the proxy shuts down before the upstream it talks
  // to.
  Running upstream(upstreamHandler);
  Running front(devProxy("http://" + upstream.addr));
  RawClient c(front.port);
  // The Host names port 1, not the port of either server, which shows that the proxy passes it on
  // without rewriting it.
  ASSERT_TRUE(c.send("POST /src/main.tsx?v=1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Custom: a b\r\n"
                     "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"a\":1}"));
  auto r = c.readReply();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.header("X-Upstream"), "yes");
  EXPECT_EQ(r.header("Connection"), "close");
  const std::string& b = r.body;
  EXPECT_EQ(b.rfind("POST /src/main.tsx?v=1\n", 0), 0u) << b;
  for (const char* want : {"Host: 127.0.0.1:1\n", "X-Custom: a b\n", "Content-Type: application/json\n",
                           "X-Forwarded-For: 127.0.0.1\n", "body={\"a\":1}"}) {
    EXPECT_NE(b.find(want), std::string::npos) << want << " missing from:\n" << b;
  }
  EXPECT_TRUE(c.closedWithin(2000ms));
}

TEST(DevProxy, StreamsTheAnswerAsItComes) {
  Running upstream(upstreamHandler);
  Running front(devProxy("http://" + upstream.addr));
  RawClient c(front.port);
  // Taken before the request goes out: the upstream's 2 s pause cannot start before it.
  auto start = Clock::now();
  ASSERT_TRUE(c.send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.readReply(3000ms, /*head=*/true);
  ASSERT_EQ(r.status, 200);
  // The first chunk arrives well before the upstream finishes its answer.
  auto deadline = start + 5s;
  while (c.pending().find("first") == std::string::npos && c.readMore(deadline)) {
  }
  EXPECT_NE(c.pending().find("first"), std::string::npos);
  // The upstream holds back its second chunk for 2 s. A proxy that collected the whole answer
  // first would show "first" only after that and miss this bound.
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_EQ(c.pending().find("last"), std::string::npos);
  while (c.pending().find("last") == std::string::npos && c.readMore(deadline)) {
  }
  EXPECT_NE(c.pending().find("last"), std::string::npos);
  // Confirms that the pause really took place, so the early first chunk was not just the work of a
  // fast upstream.
  EXPECT_GE(Clock::now() - start, 1800ms);
  EXPECT_TRUE(c.closedWithin(3000ms));
}

TEST(DevProxy, PassesAnUpgradeThroughBothWays) {
  Running upstream(upstreamHandler);
  Running front(devProxy("http://" + upstream.addr));
  RawClient c(front.port);
  ASSERT_TRUE(c.send("GET /hmr HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n"));
  auto r = c.readReply(3000ms, true);
  ASSERT_EQ(r.status, 101);
  // These four bytes cross both pumps, to the upstream's echo loop and back.
  ASSERT_TRUE(c.send("ping"));
  auto deadline = Clock::now() + 3s;
  while (c.pending().find("ping") == std::string::npos && c.readMore(deadline)) {
  }
  EXPECT_TRUE(c.pending().find("ping") != std::string::npos) << c.pending();
}

TEST(DevProxy, AnswersBadGatewayWhenTheDevServerIsAway) {
  server::testing::ClosedPort gone;
  ASSERT_GT(gone.port(), 0);
  Running front(devProxy(gone.url()));
  RawClient c(front.port);
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto r = c.readReply();
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  // The connection stays usable: the failure was answered by the service itself.
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  // The proxy fails at connect, before takeStream, so the server still owns the connection and can
  // read a second request from it.
  EXPECT_EQ(c.readReply().status, 502);
}

}  // namespace
