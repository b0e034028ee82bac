/*
 * Exercises the guard from its parts up to the whole handler chain: token generation, loopback
 * hosts, origins and credentials first, then Protect and Bootstrap around a handler that counts
 * its calls. Most tests walk a table of cases and name the failing one in the message. Requests
 * are built in memory and run through serve. The Protect table also puts each request to
 * HeadCheck, so the two ways of refusing cannot drift apart unnoticed.
 */
#include "api/guard.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "api/spa.h"
#include "api/testing.h"

namespace tolvane::api {
namespace {

using namespace testing;
using http::status;
using http::verb;

const std::string tok = "tok_0123456789abcdefghijklmnopqrstuvwxyzABCD";  // 43 characters
// The guards built from this allow origins on port 4321, the port the Origin cases below rely on.
const std::string bound = "127.0.0.1:4321";

TEST(Token, Is43Base64URLCharactersFromTheRandomSource) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = NewToken();
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->size(), 43u);
    // The URL-safe alphabet: '+', '/' and the padding '=' would all be reported here.
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
        << *t;
    seen.insert(*t);
  }
  // A set drops duplicates, so 20 entries mean that no two tokens were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Loopback, Hosts) {
  struct Case {
    std::string_view host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"localhost:4321", true},
      {"LOCALHOST", false},
      {"Localhost:4321", false},
      {"127.0.0.1", true},
      {"127.0.0.1:4321", true},
      {"127.0.0.2", true},
      {"127.255.255.254:80", true},
      {"128.0.0.1", false},
      {"[::1]:4321", true},
      {"[::1]", true},
      {"::1", true},
      {"[::2]:80", false},
      {"::ffff:127.0.0.1", true},
      {"", false},
      {"example.com", false},
      {"localhost.example.com", false},
      {"127.0.0.1.example.com", false},
      {"0.0.0.0", false},
      {"10.0.0.1:80", false},
      {"127.1", false},
      {"0177.0.0.1", false},
      {"127.0.0.1:4321:1", false},
      {"[localhost]:80", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

TEST(Guard, OriginsForEveryLoopbackNameWithTheBoundPort) {
  // The host part differs in each address and must not matter; only the port reaches the origins.
  for (std::string_view addr : {"127.0.0.1:4321", "[::1]:4321", "localhost:4321", "0.0.0.0:4321"}) {
    Guard g(tok, addr);
    EXPECT_EQ(g.origins(), (std::set<std::string>{"http://127.0.0.1:4321", "http://localhost:4321", "http://[::1]:4321"}))
        << addr;
    auto patterns = g.OriginPatterns();
    // Compared as sets, so the test does not depend on the order of the patterns.
    EXPECT_EQ(std::set<std::string>(patterns.begin(), patterns.end()),
              (std::set<std::string>{"127.0.0.1:4321", "localhost:4321", "[::1]:4321"}));
  }
  // None of these splits: the first two have no colon, "::1" leaves a colon in the host, and
  // "[::1" leaves a bracket that is not closed.
  for (std::string_view addr : {"127.0.0.1", "", "::1", "[::1"}) {
    EXPECT_TRUE(Guard(tok, addr).origins().empty()) << addr;
  }
}

TEST(Guard, MatchesOnlyTheWholeToken) {
  auto g = NewGuard(tok, bound);
  EXPECT_TRUE(g->matches(tok));
  std::string lastDiffers = tok;
  // The token ends in 'D', so this has the right length and differs in the last byte alone. A
  // comparison that stopped early would wrongly accept it.
  lastDiffers.back() = 'E';
  for (const std::string& bad : {std::string(), lastDiffers, tok.substr(0, 42), tok + "x", std::string(43, 'A')}) {
    EXPECT_FALSE(g->matches(bad)) << bad;
  }
  // An empty token equals an empty candidate, yet must not open the service to requests without a
  // credential.
  EXPECT_FALSE(Guard("", bound).matches(""));
}

TEST(Guard, CredentialsAreTriedInOrder) {
  auto g = NewGuard(tok, bound);
  const std::string cookie = "tolvane_token=" + tok;
  // Two rules meet in these rows. Within one source only the first value counts, so a stale cookie
  // hides a right one after it. Between sources the search goes on, so the same stale cookie does
  // not hide a right header.
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
  } cases[] = {
      {"cookie", "/", {{"Cookie", cookie}}, true},
      {"cookie among others", "/", {{"Cookie", "a=1; " + cookie + "; b=2"}}, true},
      {"cookie in a second header", "/", {{"Cookie", "a=1"}, {"Cookie", cookie}}, true},
      {"only the first cookie of the name counts", "/", {{"Cookie", "tolvane_token=stale; " + cookie}}, false},
      {"header", "/", {{"X-Tolvane-Token", tok}}, true},
      {"header beats a stale cookie", "/", {{"Cookie", "tolvane_token=stale"}, {"X-Tolvane-Token", tok}}, true},
      {"query", "/x?token=" + tok, {}, true},
      {"query after an empty header", "/x?token=" + tok, {{"X-Tolvane-Token", ""}}, true},
      {"only the first query value counts", "/x?token=bad&token=" + tok, {}, false},
      {"wrong everywhere", "/x?token=bad", {{"Cookie", "tolvane_token=bad"}, {"X-Tolvane-Token", "bad"}}, false},
      {"nothing", "/", {}, false},
      {"other cookie name", "/", {{"Cookie", "tolvane_token2=" + tok}}, false},
  };
  for (const auto& c : cases) {
    auto req = makeRequest(verb::get, c.target);
    // insert adds a field beside one of the same name where set would replace it; the row with two
    // Cookie headers needs both.
    for (const auto& [k, v] : c.headers) req.insert(k, v);
    EXPECT_EQ(g->authenticated(req), c.ok) << c.name;
  }
}

TEST(Guard, CheckOrigin) {
  auto g = NewGuard(tok, bound);
  struct Case {
    std::string origin;
    std::string host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:4321", true},
      {"http://localhost:4321", "127.0.0.1:4321", true},
      {"http://[::1]:4321", "127.0.0.1:4321", true},
      {"http://localhost:9999", "127.0.0.1:4321", false},
      {"http://example.com", "127.0.0.1:4321", false},
      {"http://MyHost:7000", "myhost:7000", true},  // same host and port as the request, any case
      {"http://myhost:7000", "myhost:7001", false},
      {"null", "", false},
      {"not a url", "127.0.0.1:4321", false},
  };
  for (const auto& c : cases) {
    auto req = makeRequest(verb::get, "/", {{"Host", c.host}});
    // An empty origin in the table stands for a request without the header.
    if (!c.origin.empty()) req.set(http::field::origin, c.origin);
    EXPECT_EQ(g->CheckOrigin(req), c.ok) << c.origin << " from " << c.host;
  }
}

// A request that passes every check, to be spoiled one way per case.
server::Request goodRequest(verb method = verb::get, std::string_view target = "/api/v1/health") {
  // Carries neither an Origin nor a Content-Type, so those two checks pass by absence until a case
  // adds the header.
  return makeRequest(method, target, {{"Host", "127.0.0.1:4321"}, {"Cookie", "tolvane_token=" + tok}});
}

TEST(Protect, RefusalsInOrder) {
  auto g = NewGuard(tok, bound);
  std::string lastDiffers = tok;
  lastDiffers.back() = 'E';
  // Rows that spoil two things at once pin the order of the checks: with a foreign Host and no
  // cookie the answer is 403 rather than 401, and with no cookie and a text/plain body it is 401
  // rather than 415.
  struct Case {
    std::string name;
    verb method;
    std::vector<std::pair<std::string, std::string>> set;  // headers replaced; "" value removes
    status want;
  } cases[] = {
      {"good", verb::get, {}, status::ok},
      {"foreign Host", verb::get, {{"Host", "example.com"}}, status::forbidden},
      {"no Host", verb::get, {{"Host", ""}}, status::forbidden},
      {"Host localhost with the port", verb::get, {{"Host", "localhost:4321"}}, status::ok},
      {"Host in the loopback range", verb::get, {{"Host", "127.0.0.2"}}, status::ok},
      {"Host LOCALHOST", verb::get, {{"Host", "LOCALHOST:4321"}}, status::forbidden},
      {"Host [::1]", verb::get, {{"Host", "[::1]:4321"}}, status::ok},
      {"own origin", verb::get, {{"Origin", "http://localhost:4321"}}, status::ok},
      {"own origin, other port", verb::get, {{"Origin", "http://localhost:9999"}}, status::forbidden},
      {"own origin, upper case", verb::get, {{"Origin", "http://LOCALHOST:4321"}}, status::forbidden},
      {"foreign origin", verb::get, {{"Origin", "http://example.com"}}, status::forbidden},
      {"no token", verb::get, {{"Cookie", ""}}, status::unauthorized},
      {"wrong token", verb::get, {{"Cookie", "tolvane_token=nope"}}, status::unauthorized},
      {"token wrong in its last character", verb::get, {{"Cookie", "tolvane_token=" + lastDiffers}}, status::unauthorized},
      {"foreign Host before the token", verb::get, {{"Host", "example.com"}, {"Cookie", ""}}, status::forbidden},
      {"foreign origin before the token", verb::get, {{"Origin", "http://example.com"}, {"Cookie", ""}}, status::forbidden},
      {"JSON with charset", verb::post, {{"Content-Type", "application/json; charset=utf-8"}}, status::ok},
      {"JSON with spaces", verb::put, {{"Content-Type", " application/json ;x=1"}}, status::ok},
      {"no Content-Type", verb::post, {}, status::ok},
      {"empty Content-Type", verb::post, {{"Content-Type", ""}}, status::ok},
      {"text/plain POST", verb::post, {{"Content-Type", "text/plain"}}, status::unsupported_media_type},
      {"form PUT", verb::put, {{"Content-Type", "application/x-www-form-urlencoded"}}, status::unsupported_media_type},
      {"text/plain PATCH", verb::patch, {{"Content-Type", "text/plain"}}, status::unsupported_media_type},
      {"media type is case-sensitive", verb::post, {{"Content-Type", "Application/JSON"}}, status::unsupported_media_type},
      {"text/plain GET", verb::get, {{"Content-Type", "text/plain"}}, status::ok},
      {"text/plain DELETE", verb::delete_, {{"Content-Type", "text/plain"}}, status::ok},
      {"no token before the media type", verb::post, {{"Content-Type", "text/plain"}, {"Cookie", ""}}, status::unauthorized},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the count below belongs to one request.
    int calls = 0;
    auto h = g->Protect(nextHandler(&calls));
    auto req = goodRequest(c.method);
    for (const auto& [k, v] : c.set) {
      if (v.empty()) {
        req.erase(k);
        // Puts the header back with an empty value, because for Content-Type the table needs
        // present but empty, which is a different case from absent.
        if (k == "Content-Type") req.set(k, "");
      } else {
        req.set(k, v);
      }
    }
    // The server's check on the head alone decides the same, before any body is read.
    std::optional<server::Response> early = g->HeadCheck()(req);
    // A response from the check means refusal, so only the cases that expect 200 may give none.
    EXPECT_EQ(early.has_value(), c.want != status::ok) << c.name;
    if (early) {
      EXPECT_EQ(early->result(), c.want) << c.name;
    }
    // The request is moved away here, so the head check has to come before it.
    auto res = serve(h, std::move(req));
    EXPECT_EQ(res.result(), c.want) << c.name;
    // The status alone would not show a handler that ran before the refusal; the count does.
    EXPECT_EQ(calls, c.want == status::ok ? 1 : 0) << c.name;
    if (c.want != status::ok) {
      // Refusal passes these texts without a line break; the newline belongs to the finished
      // response.
      std::string text = c.want == status::forbidden      ? "forbidden\n"
                         : c.want == status::unauthorized ? "unauthorized\n"
                                                          : "unsupported media type\n";
      EXPECT_EQ(res.body(), text) << c.name;
      EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff") << c.name;
    }
  }
}

// A right query token is Bootstrap's to answer with its redirect, whatever else is wrong with the
// request, so the head check lets it through to the handler chain; a wrong one is refused at once.
TEST(Protect, TheHeadCheckLeavesAQueryTokenToBootstrap) {
  auto g = NewGuard(tok, bound);
  auto check = g->HeadCheck();
  auto req = goodRequest(verb::get);
  // Without the cookie and with a foreign Host, this request would be refused with 403. Only the
  // query token can make the check return nothing.
  req.erase(http::field::cookie);
  req.set(http::field::host, "example.com");
  req.target("/x?token=" + tok);
  EXPECT_FALSE(check(req).has_value());
  // The Host is made good again so that the missing credential, and not the Host, decides: 401
  // instead of 403.
  req.set(http::field::host, "127.0.0.1:4321");
  req.target("/x?token=nope");
  auto refused = check(req);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result(), status::unauthorized);
}

TEST(Protect, LowerCaseMethodNamesSkipTheMediaTypeCheck) {
  auto g = NewGuard(tok, bound);
  auto req = goodRequest(verb::post);
  // Replaces the method text the request was built with. Refusal compares that text exactly, so
  // "post" is not among the methods whose media type is checked, and text/plain passes.
  req.method_string("post");
  req.set(http::field::content_type, "text/plain");
  EXPECT_EQ(serve(g->Protect(nextHandler()), std::move(req)).result(), status::ok);
}

TEST(Bootstrap, QueryTokenBecomesACookieAndIsDroppedFromTheURL) {
  auto g = NewGuard(tok, bound);
  // The third target shows most of the rewriting: both token parameters go, the keys are sorted,
  // the two a values keep their order, and the bare "m" gains an equals sign. The fourth shows a
  // space and an '&' surviving decoding and encoding. In the last, two leading slashes become one,
  // so that the browser does not read example.com as a host.
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/?token=" + tok, "/"},
      {"/sessions/abc?token=" + tok + "&x=1", "/sessions/abc?x=1"},
      {"/p?z=2&token=" + tok + "&a=1&token=other&a=0&m", "/p?a=1&a=0&m=&z=2"},
      {"/p?q=a+b%26c&token=" + tok, "/p?q=a+b%26c"},
      {"/a%20b/?token=" + tok, "/a%20b/"},
      {"//example.com/x?token=" + tok, "/example.com/x"},
  };
  for (const auto& c : cases) {
    int calls = 0;
    auto res = serve(g->Bootstrap(nextHandler(&calls)), makeRequest(verb::get, c.target));
    EXPECT_EQ(res.result(), status::found) << c.target;
    // The redirect is the whole answer; the wrapped handler must not run as well.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(header(res, "Location"), c.location) << c.target;
    EXPECT_EQ(header(res, "Set-Cookie"), "tolvane_token=" + tok + "; Path=/; HttpOnly; SameSite=Strict");
  }
}

TEST(Bootstrap, AnythingButTheRightQueryTokenPassesThrough) {
  auto g = NewGuard(tok, bound);
  // The last two hold the right token where it does not count: under another name, and behind a
  // wrong first value.
  for (std::string target :
       {std::string("/"), std::string("/?token="), std::string("/?token=bad"), "/?x=" + tok, "/?token=bad&token=" + tok}) {
    int calls = 0;
    auto res = serve(g->Bootstrap(nextHandler(&calls)), makeRequest(verb::get, target));
    EXPECT_EQ(res.result(), status::ok) << target;
    EXPECT_EQ(calls, 1) << target;
    // header gives an empty string for an absent field, so this checks that no cookie was handed
    // out.
    EXPECT_EQ(header(res, "Set-Cookie"), "") << target;
  }
}

TEST(Bootstrap, WrongQueryTokenIsRefusedByProtect) {
  auto g = NewGuard(tok, bound);
  // The order used for the real chain: Bootstrap looks at the query first and hands a wrong token
  // on to Protect, which refuses it for want of any other credential.
  auto h = g->Bootstrap(g->Protect(nextHandler()));
  auto res = serve(h, makeRequest(verb::get, "/?token=bad", {{"Host", "127.0.0.1:4321"}}));
  EXPECT_EQ(res.result(), status::unauthorized);
  EXPECT_EQ(header(res, "Set-Cookie"), "");
  // Another valid credential still lets it through.
  res = serve(h, makeRequest(verb::get, "/?token=bad", {{"Host", "127.0.0.1:4321"}, {"X-Tolvane-Token", tok}}));
  EXPECT_EQ(res.result(), status::ok);
}

// Follows a browser's first visit: the token in the URL, the redirect, then the page opened with
// the cookie alone.
TEST(Bootstrap, CookieFromTheRedirectOpensTheApplication) {
  auto root = std::make_shared<WebRoot>();
  root->add("index.html", "<!doctype html><title>Tolvane</title>");
  auto g = NewGuard(tok, bound);
  auto h = g->Bootstrap(g->Protect(spaHandler(root)));

  auto first = serve(h, makeRequest(verb::get, "/?token=" + tok, {{"Host", "localhost:4321"}}));
  ASSERT_EQ(first.result(), status::found);
  std::string setCookie = header(first, "Set-Cookie");
  // Keeps the name and value up to the first ';', which is all a browser sends back; Path and the
  // other attributes stay behind.
  std::string cookie = setCookie.substr(0, setCookie.find(';'));

  // Uses the Location from the redirect as the target, so the token is no longer in the URL and
  // the cookie alone has to carry the request.
  auto page = serve(h, makeRequest(verb::get, header(first, "Location"), {{"Host", "localhost:4321"}, {"Cookie", cookie}}));
  EXPECT_EQ(page.result(), status::ok);
  EXPECT_EQ(page.body(), "<!doctype html><title>Tolvane</title>");

  // The same page without the cookie is refused, which shows that the cookie is what opened it
  // above.
  auto without = serve(h, makeRequest(verb::get, "/", {{"Host", "localhost:4321"}}));
  EXPECT_EQ(without.result(), status::unauthorized);
}

TEST(Guard, HandlersOutliveTheGuard) {
  server::Handler h;
  {
    auto g = NewGuard(tok, bound);
    // The guard's only owner here ends with this block; the handler goes on with the copy Protect
    // made.
    h = g->Protect(nextHandler());
  }
  EXPECT_EQ(serve(h, goodRequest()).result(), status::ok);
}

}  // namespace
}  // namespace tolvane::api
