/*
 * Compares the user ids behind a unix socket with this process's effective uid. CheckPeer and
 * CheckSocketOwner fetch the real ids and hand them to checkPeerUID and checkFileOwner, which make
 * no system calls and so accept any pair of ids. A failed system call yields an errno error; a
 * mismatch wraps ErrForeign.
 */
#include "hostwire/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"

namespace tolvane::hostwire {

base::Result<uid_t> PeerUID(int fd) {
#ifdef __linux__
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Error::fromErrno("reading the peer's credentials", errno);
  }
  return cred.uid;
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return base::Error::fromErrno("reading the peer's credentials", errno);
  return uid;
#endif
}

base::Status checkPeerUID(uid_t peer, uid_t self) {
  // Root gets no exemption: peer 0 with self 1000 is refused.
  if (peer == self) return {};
  return base::Error::wrapping(base::sprintf("the peer runs as uid %u, not as this user (uid %u)",
                                             static_cast<unsigned>(peer), static_cast<unsigned>(self)),
                               base::Error::of(ErrForeign));
}

base::Status checkFileOwner(const struct stat& info, uid_t self) {
  if (info.st_uid != self) {
    return base::Error::wrapping(base::sprintf("the host's socket is owned by uid %u, not by this user (uid %u)",
                                               static_cast<unsigned>(info.st_uid), static_cast<unsigned>(self)),
                                 base::Error::of(ErrForeign));
  }
  return {};
}

base::Status CheckPeer(int fd) {
  auto uid = PeerUID(fd);
  if (!uid) return uid.error();
  return checkPeerUID(*uid, ::geteuid());
}

base::Status CheckSocketOwner(const std::string& path) {
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at the path is judged by its own owner, not
  // its target's.
  if (::lstat(path.c_str(), &info) != 0) return base::Error::fromErrno("dial unix " + path, errno);
  return checkFileOwner(info, ::geteuid());
}

}  // namespace tolvane::hostwire
