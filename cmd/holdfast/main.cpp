// holdfast: the PTY host. Holds terminals on a unix socket for the service so that they outlive
// it; exits by itself once nobody has needed it for a while.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fdio.h"
#include "base/flags.h"
#include "base/log.h"
#include "holdfast/host.h"
#include "sync/oneshot.h"

namespace asio = boost::asio;
using namespace tolvane;
using namespace std::chrono_literals;

namespace {

constexpr const char* version = "dev";
constexpr int ioThreads = 2;

// Fatal errors end the program at once: sessions' reader threads may still be running, and the
// socket file stays where it is.
[[noreturn]] void fatal(const std::string& message, int status = 1) {
  base::logLine(message);
  std::_Exit(status);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    default: return "signal";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a vanished peer or terminal must fail, not end the host.
  ::signal(SIGPIPE, SIG_IGN);

  std::string socketPath;
  base::Duration idle{};
  base::Duration idleFinished{};
  bool detach = true;
  long long ring = 0;
  base::FlagSet flags("holdfast");
  flags.addString("socket", &socketPath, "", "path to the control socket (required)");
  flags.addDuration("idle", &idle, 60s, "exit after this long holding no sessions and no connections; 0 to stay forever");
  flags.addDuration("idle-finished", &idleFinished, 24h,
                    "exit after this long holding only finished sessions and no connections; 0 to stay forever");
  flags.addBool("detach", &detach, true, "put the host in its own session so it survives the process that started it");
  flags.addInt("ring", &ring, 0, "per-session output history in bytes; 0 for the default");
  switch (flags.parse(argc, argv)) {
    case base::FlagSet::Outcome::Ok: break;
    case base::FlagSet::Outcome::Help: return 0;
    case base::FlagSet::Outcome::Error: return 2;
  }

  base::setLogStyle(base::LogStyle::Host);
  if (socketPath.empty()) fatal("-socket is required");
  if (detach) {
    base::Status st = holdfast::Detach();
    if (!st.ok()) fatal("detach: " + st.error().text());
  }

  asio::io_context io;
  auto listened = holdfast::Listen(socketPath, io.get_executor());
  if (!listened.ok()) {
    if (listened.error().is(holdfast::ErrHostRunning)) fatal(listened.error().text(), 3);
    fatal("listen: " + listened.error().text());
  }
  std::unique_ptr<holdfast::Listener> listener = std::move(*listened);
  // Remembered now, so that the way out removes this socket file and never a newer host's.
  auto ownSocket = holdfast::socketFile(socketPath);

  holdfast::Options opts;
  opts.Version = version;
  opts.RingCap = ring;
  opts.Idle = idle;
  opts.IdleFinished = idleFinished;
  opts.Logger = [](std::string_view line) { base::logLine(line); };
  holdfast::Host host(opts);

  // Signals are subscribed before the ready line, so a parent that signals right after reading it
  // is heard.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  std::string ready = base::sprintf("holdfast ready socket=%s pid=%d version=%s\n", socketPath.c_str(),
                                    static_cast<int>(::getpid()), version);
  base::writeAll(1, ready);

  // Only the first signal is acted on; the set stays installed so later ones are swallowed.
  auto onSignal = [&]() -> asio::awaitable<void> {
    int sig = co_await signals.async_wait(asio::use_awaitable);
    base::logLine(base::sprintf("received %s: no longer serving, sessions left running", signalName(sig)));
    host.Shutdown();
    host.closeListener();
    for (;;) co_await signals.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(io, onSignal, asio::detached);

  base::logLine(base::sprintf("serving on %s (pid %d, idle %s, idle-finished %s)", socketPath.c_str(),
                              static_cast<int>(::getpid()), base::formatDuration(idle).c_str(),
                              base::formatDuration(idleFinished).c_str()));

  sync::OneShot served;
  base::Status result;
  auto serve = [&]() -> asio::awaitable<void> {
    result = co_await host.Serve(*listener);
    served.fire();
  };
  asio::co_spawn(asio::make_strand(io), serve, asio::detached);

  std::vector<std::thread> threads;
  for (int i = 0; i < ioThreads; i++) threads.emplace_back([&io] { io.run(); });
  for (;;) {
    if (served.waitFor(1h)) break;
  }
  if (!result.ok()) fatal("serve: " + result.error().text());
  base::logLine("stopped");
  if (ownSocket) holdfast::RemoveSocketIfOurs(socketPath, *ownSocket);
  // Sessions' reader threads and open connections are left as they are: the process ends here.
  std::_Exit(0);
}
