/*
 * Exercises the ownership checks with made-up ids and stat records, which need no privileges, and
 * with real sockets, where the kernel supplies the ids. The last test needs root: a forked child
 * drops to another user, listens, and signals over a pipe that the parent may connect. The child
 * exits once the parent closes that connection, and the parent then reaps it.
 */
#include "hostwire/peer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

using namespace tolvane;
using namespace tolvane::hostwire;

namespace {

// An unprivileged user that exists on every Debian system.
constexpr uid_t nobody = 65534;

TEST(Peer, ThePeersUserMustBeOurOwn) {
  struct Case {
    uid_t peer, self;
    bool ok;
    const char* text;
  };
  for (const Case& c : {Case{1000, 1000, true, ""}, Case{0, 0, true, ""},
                        Case{1001, 1000, false, "the peer runs as uid 1001, not as this user (uid 1000)"},
                        Case{0, 1000, false, "the peer runs as uid 0, not as this user (uid 1000)"},
                        Case{1000, 0, false, "the peer runs as uid 1000, not as this user (uid 0)"}}) {
    base::Status st = checkPeerUID(c.peer, c.self);
    EXPECT_EQ(st.ok(), c.ok) << c.peer << " " << c.self;
    if (c.ok) continue;
    EXPECT_EQ(st.error().text(), c.text);
    EXPECT_TRUE(st.error().is(ErrForeign));
  }
}

TEST(Peer, TheSocketFileMustBeOurOwn) {
  struct stat info {};
  // checkFileOwner reads only st_uid, so the mode has no bearing on the result.
  info.st_mode = S_IFSOCK | 0600;
  info.st_uid = 1000;
  EXPECT_TRUE(checkFileOwner(info, 1000).ok());
  base::Status st = checkFileOwner(info, 1001);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "the host's socket is owned by uid 1000, not by this user (uid 1001)");
  EXPECT_TRUE(st.error().is(ErrForeign));
}

TEST(Peer, AConnectedPairIsOurOwn) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto uid = PeerUID(fds[0]);
  ASSERT_TRUE(uid.ok()) << uid.error().text();
  // This process created both ends, so the kernel reports its own effective uid for either one.
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_TRUE(CheckPeer(fds[1]).ok());
  ::close(fds[0]);
  ::close(fds[1]);
  // Not a socket at all: the platform's error, not a verdict.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // getsockopt fails on a pipe, so CheckPeer returns PeerUID's error and never reaches the
  // comparison.
  base::Status notSocket = CheckPeer(pipeFds[0]);
  EXPECT_FALSE(notSocket.ok());
  EXPECT_FALSE(notSocket.error().is(ErrForeign));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

// With privileges, the real thing: a peer that really runs as another user, and a socket file that
// another user really owns.
TEST(Peer, APeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  // The listener is made by a process that runs as the other user, so both its socket file and
  // the credentials its connections carry are that user's.
  char dir[] = "/tmp/peer-test-XXXXXX";
  // mkdtemp creates the directory with mode 0700; without the chmod below, the child could not
  // bind inside it after giving up root.
  ASSERT_NE(::mkdtemp(dir), nullptr);
  ::chmod(dir, 0777);
  std::string path = std::string(dir) + "/s";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The group changes first, because setgid would be refused once setuid has given up root.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 1) != 0) ::_exit(3);
    (void)!::write(ready[1], "r", 1);
    int c = ::accept(l, nullptr, nullptr);
    char b;
    (void)!::read(c, &b, 1);  // until the parent closes
    ::_exit(0);
  }
  ::close(ready[1]);
  char r;
  // The byte arrives only after listen succeeded, so connect finds a listener. If the child exits
  // early, read returns 0 instead of blocking, because the parent has already closed its own write
  // end.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);

  base::Status owner = CheckSocketOwner(path);
  ASSERT_FALSE(owner.ok());
  EXPECT_TRUE(owner.error().is(ErrForeign));
  EXPECT_EQ(owner.error().text(), "the host's socket is owned by uid 65534, not by this user (uid 0)");

  int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  base::Status peer = CheckPeer(c);
  ASSERT_FALSE(peer.ok());
  EXPECT_TRUE(peer.error().is(ErrForeign));
  EXPECT_EQ(peer.error().text(), "the peer runs as uid 65534, not as this user (uid 0)");
  ::close(c);
  int status = 0;
  // The close above must come first: it ends the child's blocking read, and waiting before it
  // would hang.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
