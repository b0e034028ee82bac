#pragma once
// Who is at the other end of a host socket. The service and the host trust each other only as the
// same user: a socket file another user planted, or a peer running as someone else, is refused on
// both sides before a single request is exchanged.
#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace tolvane::hostwire {

// Every refusal below is this error, so callers can tell "not ours" from a host that is not there.
inline const base::Sentinel ErrForeign{"belongs to another user"};

// The effective user id of the process at the other end of a connected unix socket
// (SO_PEERCRED on Linux, getpeereid elsewhere).
base::Result<uid_t> PeerUID(int fd);

// Whether a peer running as `peer` may talk to a process running as `self`.
base::Status checkPeerUID(uid_t peer, uid_t self);
// Whether `self` owns the file described by `info` (what else lies there is the dialer's concern:
// a stale file fails to connect and is replaced by the next host).
base::Status checkFileOwner(const struct stat& info, uid_t self);

// The two checks on real objects, against this process's effective user.
base::Status CheckPeer(int fd);
base::Status CheckSocketOwner(const std::string& path);

}  // namespace tolvane::hostwire
