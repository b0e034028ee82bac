/*
 * Exercises TokenFromFile on real files, with a temporary directory per test: creation on first
 * use, trimming of a given token, refusal of unsuitable files, and a race between threads. The
 * checks compare the returned token with the bytes on disk. They also count directory entries, so
 * a leftover temporary file fails them.
 */
#include "api/tokenfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/process_testing.h"

namespace tolvane::api {
namespace {

using base::testing::readFile;
using base::testing::TempDir;

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode changes; chmod then sets the exact mode whatever the umask.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

TEST(TokenFile, FirstStartCreatesAPrivateFileThatLaterStartsRead) {
  TempDir dir("tokfile");
  const std::string path = dir.path() + "/token";
  auto first = TokenFromFile(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), 43u);
  EXPECT_EQ(readFile(path), *first + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = TokenFromFile(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, *first);
  // Nothing but the token file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(TokenFile, AGivenTokenIsUsedWithoutTheSurroundingWhiteSpace) {
  TempDir dir("tokfile");
  const std::string path = dir.path() + "/token";
  // Only the ends are trimmed: the space inside "my-own token" must survive.
  writeFile(path, "  my-own token\r\n\n", 0600);
  auto got = TokenFromFile(path);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, "my-own token");
}

TEST(TokenFile, RefusesFilesThatCannotHoldASecret) {
  TempDir dir("tokfile");
  const std::string target = dir.path() + "/real";
  // The target would pass on its own, so the link case fails only for being a link.
  writeFile(target, "secret\n", 0600);
  ::symlink(target.c_str(), (dir.path() + "/link").c_str());
  std::filesystem::create_directory(dir.path() + "/dir");
  struct Case {
    const char* name;
    std::string text;
    mode_t mode;
    const char* want;  // the end of the message
  } cases[] = {
      {"readable", "secret\n", 0644, "open to other users (mode 0644); chmod 600 it"},
      {"group", "secret\n", 0620, "open to other users (mode 0620); chmod 600 it"},
      {"empty", "", 0600, ": empty"},
      {"blank", " \n\n", 0600, ": empty"},
      {"huge", std::string(5000, 'x'), 0600, "too long to be a token"},
      {"link", "", 0, "Too many levels of symbolic links"},
      {"dir", "", 0, "not a regular file"},
      {"missing/token", "", 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.path() + "/" + c.name;
    // Mode 0 marks paths not written here: the link and directory exist already, and
    // "missing/token" lacks its parent, so reading reports it missing and creating the temporary
    // file fails.
    if (c.mode != 0) writeFile(path, c.text, c.mode);
    auto got = TokenFromFile(path);
    ASSERT_FALSE(got.ok()) << c.name;
    const std::string& text = got.error().text();
    EXPECT_EQ(text.rfind("token file \"" + path + "\": ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(c.want)) << c.name << ": " << text;
  }
  // A refused file is left as it was.
  EXPECT_EQ(readFile(target), "secret\n");
}

TEST(TokenFile, StartsRacingToCreateTheFileAgreeOnOneToken) {
  TempDir dir("tokfile");
  const std::string path = dir.path() + "/token";
  constexpr int racers = 8;
  // Sized before the threads start, so each writes its own element without a lock.
  std::vector<std::string> got(racers);
  std::vector<std::thread> threads;
  for (int i = 0; i < racers; i++) {
    threads.emplace_back([&, i] {
      auto t = TokenFromFile(path);
      got[i] = t ? *t : "error: " + t.error().text();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u) << got[0];
  // Eight identical error texts would also make a set of one; the length check rules that out.
  EXPECT_EQ(got[0].size(), 43u) << got[0];
  EXPECT_EQ(readFile(path), got[0] + "\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace tolvane::api
