/*
 * Reaches the host behind a socket, starting one when none answers. Connect dials first, and after
 * a failure it does not treat as final it calls Spawn, then dials again until a deadline. Spawn
 * forks and execs the binary and learns through a pipe whether the exec worked. The child's output
 * goes to the log file that tailLog reads, so the error of a timed-out Connect quotes the host's
 * last lines.
 */
#include "holdfast/spawn.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "hostwire/peer.h"

namespace tolvane::holdfast {

std::string LogPath(const std::string& socket) { return socket + ".log"; }

std::string tailLog(const std::string& socket) {
  std::ifstream in(LogPath(socket), std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  const char* ws = " \t\r\n\v\f";
  auto b = all.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = all.find_last_not_of(ws);
  // The text is trimmed first so that blank lines at either end don't use up the five. The views
  // point into `all`.
  std::string_view text(all.data() + b, e - b + 1);
  std::vector<std::string_view> lines;
  while (true) {
    auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  std::size_t from = lines.size() > 5 ? lines.size() - 5 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += "; ";
    out += lines[i];
  }
  return out;
}

base::Status Spawn(const std::string& binary, const std::string& socket, base::Duration idle) {
  // O_APPEND keeps what earlier hosts logged, and O_NOFOLLOW refuses a symbolic link at the log's
  // path.
  int logFd = ::open(LogPath(socket).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (logFd < 0) return base::Error::fromErrno("opening the host log", errno);
  int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int report[2];
  // Both pipe ends close on exec: a successful exec shows the parent end of input, a failed one
  // sends its errno.
  if (nullFd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(logFd);
    if (nullFd >= 0) ::close(nullFd);
    return base::Error::fromErrno("starting " + binary, err);
  }

  // Everything the child needs is built before the fork: it may not allocate.
  std::vector<std::string> args{binary, "-socket", socket, "-idle", base::formatDuration(idle)};
  // These pointers lead into `args`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(nullFd, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    // Descriptors of the service (listener, database, connections) must not reach the host.
#ifdef __linux__
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
#else
    for (int fd = 3, top = static_cast<int>(::sysconf(_SC_OPEN_MAX)); fd < top; ++fd) {
      if (fd != report[1]) ::close(fd);
    }
#endif
    ::execv(argv[0], argv.data());
    int err = errno;
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  // Saved before the closes can change errno. The parent's write end has to be closed before the
  // read below, or end of input would never come after a successful exec.
  int forkErr = errno;
  ::close(report[1]);
  ::close(nullFd);
  ::close(logFd);  // the child has its own
  if (pid < 0) {
    ::close(report[0]);
    return base::Error::fromErrno("starting " + binary, forkErr);
  }
  int execErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &execErr, sizeof execErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // A whole int means the exec failed and the child is exiting, so it is reaped here.
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    int st;
    ::waitpid(pid, &st, 0);
    return base::Error::fromErrno("starting " + binary, execErr);
  }
  std::thread([pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

base::Result<Connected> Connect(const std::string& binary, const std::string& socket, const std::string& version,
                                base::Duration idle) {
  auto first = Client::Dial(socket, version);
  if (first) return Connected{std::move(*first), false};
  // A host of another protocol keeps running; a socket of another user is not ours to replace.
  if (isProtocolMismatch(first.error()) || first.error().is(hostwire::ErrForeign)) return first.error();
  if (auto st = Spawn(binary, socket, idle); !st) return st.error();
  // The time counts from the end of Spawn and is checked between dials, 50 ms apart.
  const auto deadline = std::chrono::steady_clock::now() + connectWait;
  base::Error last = first.error();
  while (std::chrono::steady_clock::now() < deadline) {
    auto c = Client::Dial(socket, version);
    if (c) return Connected{std::move(*c), true};
    last = c.error();
    std::this_thread::sleep_for(connectRetry);
  }
  return base::Error::wrapping(
      base::sprintf("the host started but would not answer: %s (log: %s)", last.text().c_str(), tailLog(socket).c_str()),
      last);
}

}  // namespace tolvane::holdfast
