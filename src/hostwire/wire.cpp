#include "hostwire/wire.h"

#include <string>
#include <utility>

#include "base/log.h"

namespace tolvane::hostwire {

base::Status CheckSocketPath(std::string_view path) {
  if (path.empty()) return base::Error("hostwire: empty socket path");
  if (path.size() > maxSocketPath) {
    // The path is appended, not formatted, so that every byte of it shows.
    std::string text = base::sprintf(
        "hostwire: socket path is %zu bytes, over the %zu the platform allows, and bind would truncate it silently: ",
        path.size(), maxSocketPath);
    text += path;
    return base::Error(std::move(text));
  }
  return base::Status::Ok();
}

}  // namespace tolvane::hostwire
