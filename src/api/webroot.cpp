/*
 * Keeps the files in a map sorted by path and answers directory questions from the key order, with
 * no directory entries stored. Files added with their own bytes go through the same step as static
 * ones, so lookups treat both alike. Each etag is computed once, when the file is added.
 */
#include "api/webroot.h"

#include <cstdint>
#include <cstdio>
#include <set>

#include "base/text.h"

namespace tolvane::api {

namespace {

// A strong validator from the content alone: embedded files have no modification time, and
// the same bytes in a later build keep their validator.
std::string contentTag(std::string_view data) {
  uint64_t a = 14695981039346656037ull, b = 0x9e3779b97f4a7c15ull;
  for (unsigned char c : data) {
    a = (a ^ c) * 1099511628211ull;
    b = (b + c) * 0xff51afd7ed558ccdull;
    b ^= b >> 29;
  }
  // The longest tag is 51 characters: two quotes, 32 hex digits, a dash and 16 digits of size.
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%016llx%016llx-%zx\"", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b), data.size());
  return buf;
}

}  // namespace

void WebRoot::addStatic(std::string path, std::string_view data) {
  File f{data, contentTag(data)};
  files_.insert_or_assign(std::move(path), std::move(f));
}

void WebRoot::add(std::string path, std::string data) {
  // A deque's push_back leaves earlier strings in place, so the views in files_ stay valid.
  owned_.push_back(std::move(data));
  addStatic(std::move(path), owned_.back());
}

const WebRoot::File* WebRoot::file(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

bool WebRoot::isDir(std::string_view path) const {
  if (path.empty()) return true;
  std::string prefix{path};
  // With the slash, "assets" does not match "assets2/a.js".
  prefix += '/';
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && base::startsWith(it->first, prefix);
}

std::vector<std::string> WebRoot::list(std::string_view dir) const {
  std::string prefix{dir};
  if (!prefix.empty()) prefix += '/';
  std::set<std::string> names;
  for (auto it = files_.lower_bound(prefix); it != files_.end() && base::startsWith(it->first, prefix); ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    size_t slash = rest.find('/');
    // For "assets", the key "assets/js/a.js" yields "js/"; the set merges repeats from the same
    // subdirectory.
    names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> WebRoot::paths() const {
  std::vector<std::string> out;
  for (const auto& [p, f] : files_) out.push_back(p);
  return out;
}

}  // namespace tolvane::api
