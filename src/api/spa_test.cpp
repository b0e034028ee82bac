/*
 * Checks the answers for files, directories, client routes and conditional requests, using a small
 * root built in memory and the handler over it. Requests pass through the whole handler, so path
 * decoding, redirects and headers are tested together. An unmatched path gets 200 and the index
 * page, so the status alone cannot tell a found file from the fallback and the tests compare
 * bodies too. The last test asks WebRoot directly.
 */
#include "api/spa.h"

#include <gtest/gtest.h>

#include "api/testing.h"

namespace tolvane::api {
namespace {

using namespace testing;
using http::status;
using http::verb;

const std::string indexPage = "<!doctype html><html lang=\"en\"><title>Tolvane</title></html>";
const std::string script = "console.log('<app>')";
const std::string style = "body{margin:0}";
const std::string subPage = "<!doctype html><p>sub</p>";

std::shared_ptr<WebRoot> sampleRoot() {
  auto root = std::make_shared<WebRoot>();
  root->add("index.html", indexPage);
  root->add("assets/index-abc123.js", script);
  root->add("assets/style-def456.css", style);
  root->add("favicon.svg", "<svg/>");
  root->add("sub/index.html", subPage);
  // The length is given because the first byte is zero: read as a C string, the data would be
  // empty.
  root->add("data.bin", std::string("\x00\x01\x02", 3));
  root->add("notes", "plain words");
  return root;
}

class SPATest : public ::testing::Test {
 protected:
  server::Response get(std::string_view target,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {},
                       verb method = verb::get) {
    return serve(h_, makeRequest(method, target, headers));
  }
  // Must stay above h_: members are initialised in order of declaration, and the handler is built
  // from this root.
  std::shared_ptr<WebRoot> root_ = sampleRoot();
  server::Handler h_ = spaHandler(root_);
};

TEST_F(SPATest, ServesFilesWithTheirContentTypes) {
  // Two names have no telling extension or none at all: data.bin with its control bytes is served
  // as binary, notes as plain text. In the last row %2D is a hyphen, so the path is decoded before
  // the lookup.
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  } cases[] = {
      {"/assets/index-abc123.js", script, "text/javascript; charset=utf-8"},
      {"/assets/style-def456.css", style, "text/css; charset=utf-8"},
      {"/favicon.svg", "<svg/>", "image/svg+xml"},
      {"/", indexPage, "text/html; charset=utf-8"},
      {"/?x=1", indexPage, "text/html; charset=utf-8"},
      {"/sub/", subPage, "text/html; charset=utf-8"},
      {"/data.bin", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"/notes", "plain words", "text/plain; charset=utf-8"},
      {"/assets/index%2Dabc123.js", script, "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    EXPECT_EQ(res.result(), status::ok) << c.target;
    EXPECT_EQ(res.body(), c.body) << c.target;
    EXPECT_EQ(header(res, "Content-Type"), c.type) << c.target;
    EXPECT_FALSE(header(res, "ETag").empty()) << c.target;
  }
}

TEST_F(SPATest, ClientRoutesGetTheIndexPage) {
  // Near misses count as client routes too: a directory without an index page, with or without its
  // slash, a name one letter short, and a path below a file. A missing script also gets HTML with
  // 200, not 404.
  for (std::string_view target : {"/any/client/route", "/sessions/abc?x=1", "/assets/missing.js", "/assets", "/assets/",
                                  "/index.htm", "/favicon.svg/x"}) {
    auto res = get(target);
    EXPECT_EQ(res.result(), status::ok) << target;
    EXPECT_EQ(res.body(), indexPage) << target;
    EXPECT_EQ(header(res, "Content-Type"), "text/html; charset=utf-8") << target;
  }
}

TEST_F(SPATest, PathsNeverLeaveTheRoot) {
  // Whatever these spell, they resolve to nothing inside the root, so the index page answers.
  for (std::string_view target :
       {"/../../etc/passwd", "/..", "/assets/../../secret", "/assets/..%2f..%2fsecret", "/%2e%2e/%2e%2e/etc/passwd",
        "/assets/%2e%2e%2findex.html", "/..%5c..%5cwindows", "/assets%5cindex-abc123.js", "/assets/index-abc123.js%00",
        "/%00", "/assets/./index-abc123.js", "/assets//index-abc123.js"}) {
    // Paths are matched as spelled, not tidied first: "/assets/./index-abc123.js" and
    // "/assets//index-abc123.js" would find the script if dots and double slashes were folded. A
    // backslash (%5c) is no separator either.
    auto res = get(target);
    EXPECT_EQ(res.result(), status::ok) << target;
    EXPECT_EQ(res.body(), indexPage) << target;
  }
  // An encoded slash decodes to a plain separator inside the root.
  EXPECT_EQ(get("/assets%2findex-abc123.js").body(), script);
}

TEST_F(SPATest, RedirectsToCanonicalDirectoryURLs) {
  // Locations are relative to the requested URL: "./" from /sub/index.html and "sub/" from /sub
  // both lead to /sub/. The query has to survive the redirect.
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/index.html", "./"},
      {"/sub/index.html?a=1", "./?a=1"},
      {"/sub", "sub/"},
      {"/sub?a=1", "sub/?a=1"},
  };
  for (const auto& c : cases) {
    auto res = get(c.target);
    EXPECT_EQ(res.result(), status::moved_permanently) << c.target;
    EXPECT_EQ(header(res, "Location"), c.location) << c.target;
  }
}

TEST_F(SPATest, ConditionalRequests) {
  auto first = get("/assets/index-abc123.js");
  std::string etag = header(first, "ETag");
  // Three characters are the least for a tag that is not empty: two quotes and one character
  // between them.
  ASSERT_GE(etag.size(), 3u);
  EXPECT_EQ(etag.front(), '"');

  // If-None-Match ignores the weak prefix and accepts lists and "*", and a match means the
  // client's copy is current (304). If-Match works the other way round: a mismatch refuses the
  // request (412). Files here have no modification time, so even a date far ahead cannot produce a
  // 304.
  struct Case {
    std::string name;
    std::string field;
    std::string value;
    verb method;
    status want;
  } cases[] = {
      {"same tag", "If-None-Match", etag, verb::get, status::not_modified},
      {"weak form of the tag", "If-None-Match", "W/" + etag, verb::get, status::not_modified},
      {"tag in a list", "If-None-Match", "\"other\", " + etag, verb::get, status::not_modified},
      {"any tag", "If-None-Match", "*", verb::head, status::not_modified},
      {"other tag", "If-None-Match", "\"other\"", verb::get, status::ok},
      {"no mtime to compare", "If-Modified-Since", "Wed, 01 Jan 2098 00:00:00 GMT", verb::get, status::ok},
      {"If-Match mismatch", "If-Match", "\"other\"", verb::get, status::precondition_failed},
      {"If-Match match", "If-Match", etag, verb::get, status::ok},
  };
  for (const auto& c : cases) {
    auto res = serve(h_, makeRequest(c.method, "/assets/index-abc123.js", {{c.field, c.value}}));
    EXPECT_EQ(res.result(), c.want) << c.name;
    if (c.want == status::not_modified) {
      // A 304 repeats the tag but has neither body nor content type, as the client keeps what it
      // already has.
      EXPECT_EQ(res.body(), "") << c.name;
      EXPECT_EQ(header(res, "ETag"), etag) << c.name;
      EXPECT_EQ(header(res, "Content-Type"), "") << c.name;
    }
  }
  // The tag follows the content, not the name.
  WebRoot other;
  other.add("x.js", script);
  // A single added space must change the tag, or browsers would keep a stale script; the same
  // script under another name and in another root keeps it.
  other.add("y.js", script + " ");
  EXPECT_EQ(other.file("x.js")->etag, etag);
  EXPECT_NE(other.file("y.js")->etag, etag);
}

TEST_F(SPATest, HeadSendsHeadersOnly) {
  auto res = get("/assets/style-def456.css", {}, verb::head);
  EXPECT_EQ(res.result(), status::ok);
  EXPECT_EQ(res.body(), "");
  // HEAD reports the length a GET would send although its own body is empty.
  EXPECT_EQ(header(res, "Content-Length"), std::to_string(style.size()));
  EXPECT_EQ(header(res, "Content-Type"), "text/css; charset=utf-8");

  // The fallback page follows the same rule: its own length is reported, not 0.
  res = get("/client/route", {}, verb::head);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(header(res, "Content-Length"), std::to_string(indexPage.size()));
}

TEST(SPA, RootWithoutIndexPage) {
  auto root = std::make_shared<WebRoot>();
  root->add("assets/a.js", "1");
  auto h = spaHandler(root);
  // With no index page there is nothing to fall back to, so both the root and a client route are
  // 404, while existing files are still served.
  EXPECT_EQ(serve(h, makeRequest(verb::get, "/")).result(), status::not_found);
  EXPECT_EQ(serve(h, makeRequest(verb::get, "/route")).result(), status::not_found);
  EXPECT_EQ(serve(h, makeRequest(verb::get, "/assets/a.js")).body(), "1");
}

TEST(WebRoot, DirectoriesComeFromPaths) {
  auto root = sampleRoot();
  // No directory was ever added: they follow from the paths of the files, and the empty name is
  // the root itself.
  EXPECT_TRUE(root->isDir(""));
  EXPECT_TRUE(root->isDir("assets"));
  EXPECT_TRUE(root->isDir("sub"));
  EXPECT_FALSE(root->isDir("assets/index-abc123.js"));
  // "asset" is a prefix of "assets" as text but not a whole path segment, so it is no directory.
  EXPECT_FALSE(root->isDir("asset"));
  // Entries are sorted and directories end in a slash; assets/ appears once although two files lie
  // in it.
  EXPECT_EQ(root->list(""), (std::vector<std::string>{"assets/", "data.bin", "favicon.svg", "index.html", "notes", "sub/"}));
  EXPECT_EQ(root->list("assets"), (std::vector<std::string>{"index-abc123.js", "style-def456.css"}));
  EXPECT_EQ(root->file("assets"), nullptr);
  ASSERT_NE(root->file("notes"), nullptr);
  EXPECT_EQ(root->file("notes")->data, "plain words");
}

}  // namespace
}  // namespace tolvane::api
