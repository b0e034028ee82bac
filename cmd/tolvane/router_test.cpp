#include "router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "pprof.h"

using namespace tolvane;
using namespace tolvane::service;

namespace {

// A handler that answers with its own name, to see where the router sent a request.
server::Handler named(std::string name) {
  // The coroutine reads `name` through the lambda object, not from a copy in its own frame, so the
  // handler must outlive the awaitable it returns.
  return [name](server::Exchange& ex) -> server::asio::awaitable<server::Response> {
    co_return server::textResponse(ex.request, server::http::status::ok, name);
  };
}

// The handler takes the exchange by reference, so `ex` stays in this frame until the coroutine
// ends. ioc.run() returns once no work is left, which makes the future ready for get(); an
// exception from the handler is rethrown there and fails the test.
server::Response run(const server::Handler& h, server::http::verb method, std::string target) {
  server::asio::io_context ioc;
  server::Exchange ex;
  // Beast writes HTTP/1.1 as 11.
  ex.request = server::Request{method, target, 11};
  auto fut = server::asio::co_spawn(ioc, h(ex), server::asio::use_future);
  ioc.run();
  return fut.get();
}

server::Handler router(bool dev) { return outerRouter({named("api"), named(dev ? "proxy" : "web"), named("pprof"), dev}); }

TEST(OuterRouter, SendsEachPathToItsHandlerInBothModes) {
  struct Case {
    const char* target;
    const char* normal;  // body (without newline) or "=status Location"
    const char* dev;
  } cases[] = {
      {"/", "web", "proxy"},
      {"/sessions/abc?x=1", "web", "proxy"},
      {"/assets/index.js", "web", "proxy"},
      {"/api/v1/health", "api", "api"},
      {"/api/", "api", "api"},
      {"/%61pi/v1/health", "api", "api"},
      {"/debug/pprof/", "404 page not found", "pprof"},
      {"/debug/pprof/threads", "404 page not found", "pprof"},
      {"/debug/vars", "404 page not found", "proxy"},
      {"/debug/", "404 page not found", "proxy"},
      {"/apix", "web", "proxy"},
      {"/api", "=301 /api/", "=301 /api/"},
      {"/api?token=t", "=301 /api/?token=t", "=301 /api/?token=t"},
      {"/debug", "=301 /debug/", "proxy"},
      {"/debug/pprof", "404 page not found", "=301 /debug/pprof/"},
      {"/web/../api/v1/health", "=301 /api/v1/health", "=301 /api/v1/health"},
      {"/api//v1/./health?a=b", "=301 /api/v1/health?a=b", "=301 /api/v1/health?a=b"},
      {"/x/%2e%2e/debug/", "=301 /debug/", "=301 /debug/"},
      {"/bad%zzescape", "=400", "=400"},
  };
  for (const auto& c : cases) {
    for (bool dev : {false, true}) {
      std::string want = dev ? c.dev : c.normal;
      server::Response res = run(router(dev), server::http::verb::get, c.target);
      std::string where = std::string(c.target) + (dev ? " (dev)" : " (normal)");
      // For "=301 /api/", atoi stops at the space and gives 301, and the text after the space is
      // the expected Location. "=400" has no space, so only its status is compared.
      if (want[0] == '=') {
        EXPECT_EQ(static_cast<int>(res.result_int()), std::atoi(want.c_str() + 1)) << where;
        if (size_t sp = want.find(' '); sp != std::string::npos) {
          EXPECT_EQ(res[server::http::field::location], want.substr(sp + 1)) << where;
        }
        continue;
      }
      // Any row without "=" expects 200 unless its text starts with "404".
      int wantStatus = want.rfind("404", 0) == 0 ? 404 : 200;
      EXPECT_EQ(static_cast<int>(res.result_int()), wantStatus) << where;
      EXPECT_EQ(res.body(), want + "\n") << where;
      if (wantStatus == 404) {
        EXPECT_EQ(res[server::http::field::content_type], "text/plain; charset=utf-8") << where;
      }
    }
  }
}

// A final "." or ".." leaves a directory, so "/a/b/.." gives "/a/", while surplus ".." segments
// stop at the root.
TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},         {"/", "/"},      {"/a/b", "/a/b"}, {"/a/b/", "/a/b/"}, {"//a//b", "/a/b"}, {"/a/./b", "/a/b"},
      {"/a/../b", "/b"}, {"/../a", "/a"}, {"/a/..", "/"},   {"/a/b/..", "/a/"}, {"/a/.", "/a/"},    {"/a/b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(Profiles, IndexListsEveryProfileAndEachOneRenders) {
  Profiles profiles;
  profiles.add({"sessions", "the live sessions", [] { return std::string("none yet\n"); }});
  server::Handler h = profiles.handler();
  server::Response index = run(h, server::http::verb::get, "/debug/pprof/");
  EXPECT_EQ(index.result_int(), 200u);
  EXPECT_EQ(index[server::http::field::content_type], "text/html; charset=utf-8");
  for (const char* name : {"threads", "memory", "malloc", "fd", "sessions"}) {
    // The links are relative: from /debug/pprof/ "threads" leads to /debug/pprof/threads, but
    // without the trailing slash it would lead to /debug/threads.
    EXPECT_NE(index.body().find(std::string("<a href=\"") + name + "\">"), std::string::npos) << name;
    server::Response res = run(h, server::http::verb::get, std::string("/debug/pprof/") + name);
    EXPECT_EQ(res.result_int(), 200u) << name;
    EXPECT_FALSE(res.body().empty()) << name;
  }
  EXPECT_NE(run(h, server::http::verb::get, "/debug/pprof/threads").body().find("threads: "), std::string::npos);
  // VmRSS is a field of Linux's /proc status text.
  EXPECT_NE(run(h, server::http::verb::get, "/debug/pprof/memory").body().find("VmRSS:"), std::string::npos);
  // The descriptor listing shows where each one points and whether a child would inherit it.
  std::string fds = run(h, server::http::verb::get, "/debug/pprof/fd").body();
  // Needs at least one descriptor open on a /dev/ path; a failure prints the whole listing.
  EXPECT_NE(fds.find("/dev/"), std::string::npos) << fds;
  EXPECT_EQ(run(h, server::http::verb::get, "/debug/pprof/nothing").result_int(), 404u);
}

}  // namespace
