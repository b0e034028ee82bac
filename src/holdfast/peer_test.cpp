// Who may use the host's socket: its file is the owner's from the instant it exists, each side
// refuses a peer of another user, and a host on its way out removes only its own socket file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process_testing.h"
#include "holdfast/client.h"
#include "holdfast/host.h"
#include "holdfast/host_testing.h"
#include "holdfast/served_host_testing.h"
#include "holdfast/spawn.h"
#include "hostwire/peer.h"

using namespace tolvane;
using namespace tolvane::holdfast;
using namespace std::chrono_literals;
using holdfast::testing::eventually;
using holdfast::testing::ServedHost;

namespace {

// An unprivileged user that exists on every Debian system.
constexpr uid_t nobody = 65534;

class PeerTest : public ServedHost {
 protected:
  static sockaddr_un addressOf(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
};

TEST_F(PeerTest, TheSocketIsOwnerOnlyWhateverTheUmask) {
  mode_t before = ::umask(0);
  auto l = Listen(path_, io_.get_executor());
  mode_t during = ::umask(0);
  ::umask(before);
  ASSERT_TRUE(l.ok()) << l.error().text();
  EXPECT_EQ(during, 0u) << "the umask is the caller's again";
  struct stat info {};
  ASSERT_EQ(::lstat(path_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
}

TEST_F(PeerTest, AHostRemovesOnlyItsOwnSocketFile) {
  auto first = Listen(path_, io_.get_executor());
  ASSERT_TRUE(first.ok()) << first.error().text();
  // A second name keeps the first file alive, so the newer one cannot be given its inode number.
  ASSERT_EQ(::link(path_.c_str(), (dir_ + "/kept").c_str()), 0);
  auto firstFile = socketFile(path_);
  ASSERT_TRUE(firstFile.ok());
  // The first host stops answering and a newer one takes the path over.
  (*first)->close();
  auto second = Listen(path_, io_.get_executor());
  ASSERT_TRUE(second.ok()) << second.error().text();
  auto secondFile = socketFile(path_);
  ASSERT_TRUE(secondFile.ok());

  EXPECT_FALSE(RemoveSocketIfOurs(path_, *firstFile)) << "the newer host's socket is not the older one's";
  struct stat info {};
  EXPECT_EQ(::lstat(path_.c_str(), &info), 0) << "the newer host's socket survives";
  EXPECT_TRUE(RemoveSocketIfOurs(path_, *secondFile));
  EXPECT_NE(::lstat(path_.c_str(), &info), 0);
  EXPECT_FALSE(RemoveSocketIfOurs(path_, *secondFile)) << "nothing left to remove";
}

TEST_F(PeerTest, TheHostLogIsNotOpenedThroughALink) {
  std::string target = dir_ + "/elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), LogPath(path_).c_str()), 0);
  base::Status st = Spawn("/bin/true", path_, 60s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().errnoValue(), ELOOP) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("opening the host log: ")) << st.error().text();
  struct stat info {};
  EXPECT_NE(::lstat(target.c_str(), &info), 0) << "nothing was created where the link points";
}

TEST_F(PeerTest, TheServiceRefusesASocketFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  start();
  ASSERT_EQ(::chown(path_.c_str(), nobody, nobody), 0);
  auto dialed = Client::Dial(path_, "test");
  ASSERT_FALSE(dialed.ok());
  EXPECT_TRUE(dialed.error().is(hostwire::ErrForeign)) << dialed.error().text();
  EXPECT_EQ(dialed.error().text(), "the host's socket is owned by uid 65534, not by this user (uid 0)");
  // Not a host to replace either: no new host is started over it.
  auto connected = Connect(dir_ + "/no-such-holdfast", path_, "test", 60s);
  ASSERT_FALSE(connected.ok());
  EXPECT_TRUE(connected.error().is(hostwire::ErrForeign)) << connected.error().text();
}

// A host that runs as another user behind a socket file that is ours: only the peer check can tell.
TEST_F(PeerTest, TheServiceRefusesAHostOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = addressOf(path_);
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    // The credentials a connection carries are those of the listen call.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0 || ::listen(l, 4) != 0) ::_exit(2);
    (void)!::write(ready[1], "r", 1);
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) ::_exit(0);
      static const char hello[] = "{\"hello\":1,\"host\":\"other\"}\n";
      (void)!::write(c, hello, sizeof hello - 1);
      char b;
      (void)!::read(c, &b, 1);
      ::close(c);
    }
  }
  ::close(ready[1]);
  char r;
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  ::close(ready[0]);
  auto dialed = Client::Dial(path_, "test");
  ::kill(child, SIGKILL);
  int status;
  ::waitpid(child, &status, 0);
  ::close(l);
  ASSERT_FALSE(dialed.ok());
  EXPECT_TRUE(dialed.error().is(hostwire::ErrForeign)) << dialed.error().text();
  EXPECT_EQ(dialed.error().text(), "dial unix " + path_ + ": the peer runs as uid 65534, not as this user (uid 0)");
}

TEST_F(PeerTest, TheHostClosesOnAPeerOfAnotherUserWithoutAWord) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  start();
  // Opened up for this test only, so that the other user can connect at all.
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  sockaddr_un addr = addressOf(path_);
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(2);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    struct timeval tv {
      10, 0
    };
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    ssize_t n = ::read(c, buf, sizeof buf);
    ::_exit(n == 0 ? 0 : 4);  // 0: closed with nothing said
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no setuid, 3: no connect, 4: the host said something";
  EXPECT_TRUE(logged("connection: refused: the peer runs as uid 65534, not as this user (uid 0)"));
  // The owner is served as ever.
  holdfast::testing::Client mine(path_);
  mine.greeted();
}

}  // namespace
