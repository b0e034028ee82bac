/*
 * Tests the writing and reading of the endpoint file against a real file system. Each test gets a
 * fresh directory under /tmp, where any starting state it needs is built by hand: a planted link,
 * a leftover temporary, a directory in the way or broken JSON. Results are checked through the
 * returned values and errors and, for writes, through the contents, modes and names left on disk.
 */
#include "endpoint/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace tolvane;
using namespace tolvane::endpoint;
namespace fs = std::filesystem;

namespace {

class EndpointTest : public ::testing::Test {
 protected:
  // dir_ is set only once the directory exists, so TearDown, which runs even after a failed SetUp,
  // then has nothing to remove.
  void SetUp() override {
    char tmpl[] = "/tmp/endpoint-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // Removing entries needs write and search permission on the directory itself.
      fs::permissions(dir_, fs::perms::owner_all);
      fs::remove_all(dir_);
    }
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  // A file that cannot be opened reads as empty text.
  static std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static void put(const std::string& p, const std::string& data) {
    std::ofstream f(p, std::ios::binary);
    f << data;
  }
  std::string dir_;
};

TEST_F(EndpointTest, WriteProducesCompactJSONOwnerOnlyAndReadsBack) {
  std::string p = path("endpoint.json");
  ASSERT_TRUE(Write(p, {"http://127.0.0.1:4321", "tok<&>en"}).ok());
  EXPECT_EQ(slurp(p), R"({"url":"http://127.0.0.1:4321","token":"tok\u003c\u0026\u003een"})");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(p + ".tmp"));
  auto ep = Read(p);
  ASSERT_TRUE(ep.ok()) << ep.error().text();
  EXPECT_EQ(ep->URL, "http://127.0.0.1:4321");
  EXPECT_EQ(ep->Token, "tok<&>en");
}

// A symbolic link planted at the temporary name is not followed: the write fails and the file it
// points at keeps its contents, never receiving the token.
TEST_F(EndpointTest, WriteDoesNotFollowALinkAtTheTemporaryName) {
  std::string p = path("endpoint.json");
  std::string elsewhere = path("elsewhere");
  put(elsewhere, "untouched");
  fs::create_symlink(elsewhere, p + ".tmp");
  // O_NOFOLLOW makes the open itself fail with ELOOP, so no byte is written and no rename is
  // tried.
  auto st = Write(p, {"http://127.0.0.1:4321", "secret-token"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().errnoValue(), ELOOP) << st.error().text();
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(EndpointTest, RewriteReplacesTheFileAndTightensALooseTemporary) {
  std::string p = path("endpoint.json");
  put(p + ".tmp", "stale and much longer than the new content");
  chmod((p + ".tmp").c_str(), 0644);
  // The first write empties the longer leftover and renames it away; the second starts without a
  // temporary and replaces an existing target.
  ASSERT_TRUE(Write(p, {"http://127.0.0.1:1", "a"}).ok());
  ASSERT_TRUE(Write(p, {"http://127.0.0.1:2", "b"}).ok());
  EXPECT_EQ(slurp(p), R"({"url":"http://127.0.0.1:2","token":"b"})");
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EndpointTest, WriteReportsTheFirstError) {
  // The temporary name is taken by a directory: opening it fails.
  std::string p = path("endpoint.json");
  fs::create_directory(p + ".tmp");
  base::Status st = Write(p, {"u", "t"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "open " + p + ".tmp: Is a directory");

  // The target is a non-empty directory: the temporary is written, the rename fails, and the
  // temporary stays behind.
  std::string q = path("ep2.json");
  fs::create_directories(q + "/inner");
  st = Write(q, {"u", "t"});
  ASSERT_FALSE(st.ok());
  // Only the start is compared, which leaves open the system's own wording of why the rename was
  // refused.
  EXPECT_EQ(st.error().text().rfind("rename " + q + ".tmp " + q + ": ", 0), 0u) << st.error().text();
  EXPECT_TRUE(fs::exists(q + ".tmp"));

  // Write creates no directories, so a missing parent already fails the open.
  EXPECT_FALSE(Write(path("missing/endpoint.json"), {"u", "t"}).ok());
}

TEST_F(EndpointTest, ReadRejectsWhatIsNotACompleteRecord) {
  struct Case {
    const char* name;
    const char* content;  // null: no file at all
    bool incomplete;      // the "endpoint file is incomplete" error rather than a read or decode error
  } cases[] = {
      {"missing file", nullptr, false},
      {"not JSON", "url=http://x", false},
      {"trailing garbage", R"({"url":"u","token":"t"} x)", false},
      {"array", R"(["u","t"])", false},
      {"url not a string", R"({"url":5,"token":"t"})", false},
      {"empty object", "{}", true},
      {"null", "null", true},
      {"empty token", R"({"url":"http://127.0.0.1:1","token":""})", true},
      {"no url", R"({"token":"t"})", true},
  };
  for (const auto& c : cases) {
    std::string p = path("case.json");
    // Each case starts without the file of the one before; a case with null content needs the path
    // to be free.
    fs::remove(p);
    if (c.content) put(p, c.content);
    auto ep = Read(p);
    ASSERT_FALSE(ep.ok()) << c.name;
    // Checked in both directions: a decode error must not pass as an incomplete record, nor the
    // reverse.
    EXPECT_EQ(ep.error().is(ErrIncomplete), c.incomplete) << c.name << ": " << ep.error().text();
    if (c.incomplete) {
      EXPECT_EQ(ep.error().text(), "endpoint file is incomplete") << c.name;
    }
  }
}

TEST_F(EndpointTest, ReadIgnoresUnknownKeysAndWhitespace) {
  std::string p = path("agent-api.json");
  // The keys come in the opposite order to the one Write uses, and the unknown one holds an array,
  // which would be refused under a known key.
  put(p, "{\n  \"token\": \"t\",\n  \"extra\": [1, 2],\n  \"url\": \"http://127.0.0.1:9\"\n}\n");
  auto ep = Read(p);
  ASSERT_TRUE(ep.ok()) << ep.error().text();
  EXPECT_EQ(ep->URL, "http://127.0.0.1:9");
  EXPECT_EQ(ep->Token, "t");
}

}  // namespace
