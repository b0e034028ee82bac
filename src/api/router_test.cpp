/*
 * Sends requests through a freshly built router and checks which handler answers, or how the
 * request is refused or redirected. Stub handlers echo their own name and the id wildcard, so a
 * response body shows both the chosen route and the decoded parameter. The tests run once for each
 * registration order and expect the same results from both.
 */
#include "api/router.h"

#include <gtest/gtest.h>

#include "api/testing.h"

namespace tolvane::api {
namespace {

using namespace testing;
using http::status;
using http::verb;

RouteHandler named(std::string name) {
  // name is captured by value because the handler runs after named has returned. A route without
  // {id} yields an empty string, hence bodies such as "health " with a trailing space.
  return [name](server::Exchange& ex, const PathParams& p) -> asio::awaitable<server::Response> {
    co_return server::textResponse(ex.request, status::ok, name + " " + p.get("id"));
  };
}

// The same routes registered in two orders: which one answers must not depend on it.
Router makeRouter(bool literalFirst) {
  Router r;
  r.handle("GET", "/api/v1/health", named("health"));
  // Only this route changes place: before PUT {id} when the flag is true, after it otherwise. Both
  // fit PUT on reorder, so a plain first-match rule would fail one of the two runs.
  if (literalFirst) r.handle("PUT", "/api/v1/sessions/reorder", named("reorder"));
  r.handle("GET", "/api/v1/sessions", named("list"));
  r.handle("GET", "/api/v1/sessions/{id}", named("get"));
  r.handle("PUT", "/api/v1/sessions/{id}", named("update"));
  r.handle("DELETE", "/api/v1/sessions/{id}", named("delete"));
  r.handle("", "/api/v1/sessions/{id}/ws", named("ws"));
  r.handle("POST", "/api/v1/sessions/{id}/resize", named("resize"));
  r.handle("POST", "/api/v1/sessions/stop-all", named("stop-all"));
  if (!literalFirst) r.handle("PUT", "/api/v1/sessions/reorder", named("reorder"));
  return r;
}

class RouterTest : public ::testing::TestWithParam<bool> {
 protected:
  server::Response call(verb method, std::string_view target) {
    Router r = makeRouter(GetParam());
    // The lambda refers to the local router, which stays alive because serve returns a finished
    // response before this function ends.
    server::Handler h = [&r](server::Exchange& ex) { return r.serve(ex); };
    return serve(h, makeRequest(method, target));
  }
};

TEST_P(RouterTest, Dispatch) {
  // GET on reorder reaches {id}, since the literal exists under PUT alone. The ws route has no
  // method and so takes GET, POST and PATCH alike.
  struct Case {
    verb method;
    std::string target;
    std::string body;
  } cases[] = {
      {verb::get, "/api/v1/health", "health \n"},
      {verb::get, "/api/v1/health?x=1", "health \n"},
      {verb::get, "/api/v1/sessions", "list \n"},
      {verb::put, "/api/v1/sessions/reorder", "reorder \n"},
      {verb::put, "/api/v1/sessions/abc", "update abc\n"},
      {verb::get, "/api/v1/sessions/reorder", "get reorder\n"},
      {verb::delete_, "/api/v1/sessions/abc", "delete abc\n"},
      {verb::get, "/api/v1/sessions/a%2Fb", "get a/b\n"},
      {verb::get, "/api/v1/sessions/a%20b%3F", "get a b?\n"},
      {verb::post, "/api/v1/sessions/stop-all", "stop-all \n"},
      {verb::post, "/api/v1/sessions/x/resize", "resize x\n"},
      {verb::get, "/api/v1/sessions/x/ws", "ws x\n"},
      {verb::post, "/api/v1/sessions/x/ws", "ws x\n"},
      {verb::patch, "/api/v1/sessions/x/ws", "ws x\n"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target);
    EXPECT_EQ(res.result(), status::ok) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
  }
}

TEST_P(RouterTest, Refusals) {
  // A trailing slash adds an empty segment: /api/v1/health/ has four where its route has three,
  // and /api/v1/sessions/ reaches {id}, which refuses an empty value. POST on sessions/abc gathers
  // GET, PUT and DELETE, plus HEAD from GET, in alphabetical order.
  struct Case {
    verb method;
    std::string target;
    status want;
    std::string allow;
  } cases[] = {
      {verb::get, "/api/v1/nothing", status::not_found, ""},
      {verb::get, "/api/v1/health/", status::not_found, ""},
      {verb::get, "/api/v1/sessions/a/b", status::not_found, ""},
      {verb::get, "/api/v1/sessions/", status::not_found, ""},
      {verb::get, "/api/v1", status::not_found, ""},
      {verb::delete_, "/api/v1/health", status::method_not_allowed, "GET, HEAD"},
      {verb::post, "/api/v1/health", status::method_not_allowed, "GET, HEAD"},
      {verb::post, "/api/v1/sessions/abc", status::method_not_allowed, "DELETE, GET, HEAD, PUT"},
      {verb::get, "/api/v1/sessions/x/resize", status::method_not_allowed, "POST"},
      {verb::get, "/api/v1/sessions/stop-all/resize", status::method_not_allowed, "POST"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.target);
    EXPECT_EQ(res.result(), c.want) << c.target;
    EXPECT_EQ(header(res, "Allow"), c.allow) << c.target;
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(res.body(), c.want == status::not_found ? "404 page not found\n" : "Method Not Allowed\n") << c.target;
  }
}

TEST_P(RouterTest, HeadAnswersGetRoutesWithoutABody) {
  auto res = call(verb::head, "/api/v1/sessions/abc");
  EXPECT_EQ(res.result(), status::ok);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(header(res, "Content-Length"), "8");  // what GET would send: "get abc\n"
  // resize is known under POST alone, so this is a 405, and its text is dropped for HEAD as well.
  res = call(verb::head, "/api/v1/sessions/x/resize");
  EXPECT_EQ(res.result(), status::method_not_allowed);
  EXPECT_EQ(res.body(), "");
}

TEST_P(RouterTest, UncleanPathsRedirectToTheirCanonicalForm) {
  // The redirect is decided before any route lookup, and the query string is carried over.
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/api/v1/./health", "/api/v1/health"},
      {"/api/v1/x/../health?a=1", "/api/v1/health?a=1"},
      {"/api//v1/health", "/api/v1/health"},
  };
  for (const auto& c : cases) {
    auto res = call(verb::get, c.target);
    EXPECT_EQ(res.result(), status::moved_permanently) << c.target;
    EXPECT_EQ(header(res, "Location"), c.location) << c.target;
  }
}

// Bool() supplies false and true as GetParam(), the literalFirst flag.
INSTANTIATE_TEST_SUITE_P(RegistrationOrder, RouterTest, ::testing::Bool());

}  // namespace
}  // namespace tolvane::api
