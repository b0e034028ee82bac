#include "api/tokenfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "api/guard.h"
#include "base/log.h"
#include "base/text.h"

namespace tolvane::api {
namespace {

// A token is short; anything much longer is not a token file.
constexpr size_t maxTokenFile = 4096;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The file's token; when there is no such file, `missing` is set and the text is empty.
base::Result<std::string> readToken(const std::string& path, bool* missing) {
  *missing = false;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY)};
  if (f.fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return std::string();
    }
    return base::Error::fromErrno("open", errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return base::Error::fromErrno("stat", errno);
  if (!S_ISREG(st.st_mode)) return base::Error("not a regular file");
  if (st.st_uid != ::geteuid()) return base::Error("owned by another user");
  if ((st.st_mode & 077) != 0) {
    return base::Error(
        base::sprintf("open to other users (mode %04o); chmod 600 it", static_cast<unsigned>(st.st_mode & 07777)));
  }
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::fromErrno("read", errno);
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > maxTokenFile) return base::Error("too long to be a token");
  }
  std::string_view token = base::trimSpace(text);
  if (token.empty()) return base::Error("empty");
  return std::string(token);
}

// Writes a fresh token to a private temporary file and links it into place: the name appears
// only with the whole token in it, and an existing file (another start got there first) is
// never replaced.
base::Result<bool> createToken(const std::string& path, const std::string& token) {
  std::string tmp = path + ".XXXXXX";
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};  // mode 0600
  if (f.fd < 0) return base::Error::fromErrno("create", errno);
  std::string text = token + "\n";
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return base::Error::fromErrno("write", err);
    }
    done += size_t(n);
  }
  if (::fsync(f.fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Error::fromErrno("sync", err);
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  return base::Error::fromErrno("link", err);
}

}  // namespace

base::Result<std::string> TokenFromFile(const std::string& path) {
  auto fail = [&](const base::Error& e) { return base::Error::wrap("token file " + base::quote(path), e); };
  bool missing = false;
  auto got = readToken(path, &missing);
  if (!got) return fail(got.error());
  if (!missing) return got;

  auto token = NewToken();
  if (!token) return fail(token.error());
  auto created = createToken(path, *token);
  if (!created) return fail(created.error());
  if (*created) return token;
  // Another start created the file between our look and our link: its token is the one.
  got = readToken(path, &missing);
  if (!got) return fail(got.error());
  if (missing) return fail(base::Error("vanished while it was being created"));
  return got;
}

}  // namespace tolvane::api
