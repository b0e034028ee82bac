#pragma once
// The development-mode profiling pages: an index under /debug/pprof/ and one plain-text page per
// profile, each a snapshot of what the process can honestly report about itself (threads, memory,
// descriptors). Other parts add their own profiles (the live sessions, say) with add().
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/http.h"

namespace tolvane::service {

inline constexpr std::string_view pprofPrefix = "/debug/pprof/";

struct Profile {
  std::string name;         // the page is pprofPrefix + name
  std::string description;  // one line for the index
  std::function<std::string()> render;
};

class Profiles {
 public:
  // The built-in profiles: threads, memory, malloc, fd.
  Profiles();
  // Adds or replaces a profile; call before handler().
  void add(Profile p);
  const std::vector<Profile>& list() const { return profiles_; }
  // Serves the index at pprofPrefix and each profile below it; anything else is 404.
  server::Handler handler() const;

 private:
  std::vector<Profile> profiles_;
};

std::string threadsProfile();
std::string memoryProfile();
std::string mallocProfile();
std::string fdProfile();

}  // namespace tolvane::service
