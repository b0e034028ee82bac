/*
 * Stores and loads the small JSON record that holds a service's address and token. Writing goes to
 * a temporary name beside the target, which is then renamed over the target, so a reader opening
 * the path finds the old record or the new one and not a half-written file. Reading takes in the
 * whole file, decodes it and accepts it only if both values are non-empty.
 */
#include "endpoint/endpoint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <cstdio>

#include "base/json.h"

namespace tolvane::endpoint {

namespace json = boost::json;

base::Status Write(const std::string& path, const Endpoint& ep) {
  json::object o;
  o["url"] = ep.URL;
  o["token"] = ep.Token;
  std::string data = base::toJSON(o);

  std::string tmp = path + ".tmp";
  // Never through a symbolic link: one planted at the temporary name must not lead the token into
  // a file of someone else's choosing.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error::fromErrno("open " + tmp, errno);
  // An existing file keeps its old mode through O_TRUNC; the token must never be readable by others.
  if (::fchmod(fd, 0600) != 0) {
    // Saved before close, which may set errno itself.
    int err = errno;
    ::close(fd);
    return base::Error::fromErrno("chmod " + tmp, err);
  }
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A signal may interrupt the call before anything is written, and write may take only part of
    // the data; p and left keep the place for the next round.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Error::fromErrno("write " + tmp, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only here, so the rename must wait for a successful
  // close.
  if (::close(fd) != 0) return base::Error::fromErrno("close " + tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return base::Error::fromErrno("rename " + tmp + " " + path, errno);
  return {};
}

base::Result<Endpoint> Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::fromErrno("open " + path, errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Error::fromErrno("read " + path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  boost::system::error_code ec;
  // The whole text must be one value; anything but white space after it is an error.
  json::value v = json::parse(data, ec);
  if (ec) return base::Error("decode " + path + ": " + ec.message());
  if (v.is_null()) return base::Error::of(ErrIncomplete);  // "null" decodes to an empty record
  if (!v.is_object()) return base::Error("decode " + path + ": not a JSON object");
  Endpoint ep;
  for (auto [key, field] : {std::pair{"url", &ep.URL}, std::pair{"token", &ep.Token}}) {
    const json::value* f = v.as_object().if_contains(key);
    // A missing or null field leaves its string empty and is refused by the emptiness test after
    // the loop.
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return base::Error("decode " + path + ": \"" + key + "\" is not a string");
    *field = std::string(f->as_string());
  }
  if (ep.URL.empty() || ep.Token.empty()) return base::Error::of(ErrIncomplete);
  return ep;
}

}  // namespace tolvane::endpoint
