// The embedded client must be byte for byte the build output, and have the shape the service
// serves: an index page and one script and one style sheet under assets/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "webdist.h"

namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings untranslated, which an exact comparison needs. A file that cannot
// be opened yields an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Webdist, EmbedsEveryBuiltFileExactly) {
  auto root = tolvane::webdist::root();
  ASSERT_TRUE(root);
  std::vector<std::string> onDisk;
  for (const auto& e : fs::recursive_directory_iterator(WEBDIST_DIR)) {
    // Turns each path into the embedded form, relative to the build directory and with forward
    // slashes on every platform.
    if (e.is_regular_file()) onDisk.push_back(fs::relative(e.path(), WEBDIST_DIR).generic_string());
  }
  // Directory iteration has no set order, so the list is sorted; paths() has to return its names
  // in the same order to match.
  std::sort(onDisk.begin(), onDisk.end());
  EXPECT_EQ(root->paths(), onDisk);
  for (const auto& p : onDisk) {
    const auto* f = root->file(p);
    ASSERT_NE(f, nullptr) << p;
    EXPECT_EQ(f->data, readFile(fs::path(WEBDIST_DIR) / p)) << p;
  }
}

TEST(Webdist, HasIndexAndOneScriptAndStyleSheet) {
  auto root = tolvane::webdist::root();
  const auto* index = root->file("index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->data.find("lang=\"en\""), std::string_view::npos);
  EXPECT_NE(index->data.find("<title>Tolvane</title>"), std::string_view::npos);
  EXPECT_NE(index->data.find("viewport-fit=cover"), std::string_view::npos);
  EXPECT_NE(index->data.find("id=\"root\""), std::string_view::npos);
  int scripts = 0, styles = 0;
  // Names are listed relative to assets, so the page must contain "/assets/" plus the name. This
  // holds for every listed file, not only the script and the style sheet.
  for (const auto& name : root->list("assets")) {
    if (name.ends_with(".js")) ++scripts;
    if (name.ends_with(".css")) ++styles;
    EXPECT_NE(index->data.find("/assets/" + name), std::string_view::npos) << name << " is not referenced";
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(styles, 1);
}

}  // namespace
