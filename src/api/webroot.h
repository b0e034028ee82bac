#pragma once
// The embedded web application's files: a read-only set addressed by slash-separated relative
// paths ("index.html", "assets/index-abc123.js"); directories are implied by the paths.
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::api {

class WebRoot {
 public:
  struct File {
    std::string_view data;
    std::string etag;  // quoted strong validator derived from the content
  };

  WebRoot() = default;
  // Files may point into the root's own storage, which a copy would not carry along.
  WebRoot(const WebRoot&) = delete;
  WebRoot& operator=(const WebRoot&) = delete;
  WebRoot(WebRoot&&) = default;
  WebRoot& operator=(WebRoot&&) = default;

  // Adds a file whose bytes live as long as the program (embedded data).
  void addStatic(std::string path, std::string_view data);
  // Adds a file whose bytes the root keeps.
  void add(std::string path, std::string data);

  // The file at `path` ("" is the root directory, never a file), or nullptr.
  const File* file(std::string_view path) const;
  // True for "" and for every proper prefix directory of a file's path.
  bool isDir(std::string_view path) const;
  // The entries directly inside directory `dir` (names only; directories end in "/"), sorted.
  std::vector<std::string> list(std::string_view dir) const;
  // Every file path, sorted.
  std::vector<std::string> paths() const;

 private:
  std::map<std::string, File, std::less<>> files_;
  std::deque<std::string> owned_;
};

}  // namespace tolvane::api
