#include "base/error.h"

#include <cstring>

namespace tolvane::base {

Error Error::fromErrno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* s = strerror_r(err, buf, sizeof buf);
  Error e{std::string(s)};
  e.errno_ = err;
  return e;
}

int Error::errnoValue() const {
  int found = 0;
  for (const Error* e = this; e; e = e->cause()) {
    if (e->errno_) found = e->errno_;
  }
  return found;
}

}  // namespace tolvane::base
