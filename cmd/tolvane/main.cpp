// tolvane: the terminal workspace service. Opens the store, listens on a loopback address, writes
// the endpoint file beside the database, prints where it listens, serves until a signal or the end
// of standard input, then shuts down in order.
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "api/guard.h"
#include "api/handler.h"
#include "api/spa.h"
#include "api/tokenfile.h"
#include "base/fdio.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "devproxy.h"
#include "endpoint/endpoint.h"
#include "holdfast/backend.h"
#include "holdfast/spawn.h"
#include "pprof.h"
#include "pty/manager.h"
#include "pty/procid.h"
#include "recovery.h"
#include "router.h"
#include "server/server.h"
#include "store/sqlite.h"
#include "sync/oneshot.h"
#include "webdist.h"

namespace asio = boost::asio;
using namespace tolvane;
using namespace std::chrono_literals;

namespace {

constexpr auto shutdownBound = 10s;

struct Options {
  std::string addr;
  std::string db;
  std::string token;
  std::string tokenFile;
  bool dev = false;
  bool exitWithStdin = false;
  std::string appVersion;
  std::string ptyHost;
  std::string ptyHostSocket;
  base::Duration ptyHostIdle{};
};

// Fatal start-up and serving errors: logged, then the process ends at once with status 1. Nothing
// is cleaned up; the next start finds the store and the endpoint file as they are.
[[noreturn]] void fatal(const std::string& message) {
  base::logLine(message);
  std::_Exit(1);
}

// A file in the database's directory.
std::string besideDB(const std::string& db, const char* name) {
  return (std::filesystem::path(db).lexically_normal().parent_path() / name).string();
}

void nameThread(const char* name) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), name);
#else
  pthread_setname_np(name);
#endif
}

// Reads and discards standard input; its end (or a read error) means the parent is gone.
void watchStdin(std::shared_ptr<sync::OneShot> closed) {
  std::thread([closed] {
    nameThread("stdin-watch");
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    closed->fire();
  }).detach();  // a blocked read cannot be interrupted; the thread ends with the process
}

}  // namespace

int main(int argc, char** argv) {
  // A write to a closed socket or terminal must fail with EPIPE, not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  // Likewise a write past the file size limit must fail with EFBIG (the request that made it
  // fails, the database stays whole), not end the service.
  ::signal(SIGXFSZ, SIG_IGN);
  base::setLogStyle(base::LogStyle::Service);

  Options o;
  base::FlagSet flags("tolvane");
  flags.addString("addr", &o.addr, "127.0.0.1:0", "listen address; port 0 asks the OS for a free port");
  flags.addString("db", &o.db, "", "absolute path to the SQLite database (required)");
  flags.addString("token", &o.token, "", "auth token required on every request; generated if empty");
  flags.addString("token-file", &o.tokenFile, "",
                  "file holding the token, created (mode 0600) with a new one if missing; keeps the token across restarts");
  flags.addBool("dev", &o.dev, false, "development mode: proxy the frontend to Vite and expose /debug/pprof/");
  flags.addBool("exit-with-stdin", &o.exitWithStdin, false,
                "shut down when stdin closes, which happens when the parent process dies");
  flags.addString("app-version", &o.appVersion, "", "product version, reported to sessions as TERM_PROGRAM_VERSION");
  flags.addString("pty-host", &o.ptyHost, "",
                  "path to the holdfast binary; sessions run inside it and survive this process");
  flags.addString("pty-host-socket", &o.ptyHostSocket, "",
                  "the host's control socket; defaults to host.sock beside the database");
  flags.addDuration("pty-host-idle", &o.ptyHostIdle, 5min,
                    "how long a host with no sessions and no connections waits before exiting");
  switch (flags.parse(argc, argv)) {
    case base::FlagSet::Outcome::Help: return 0;
    case base::FlagSet::Outcome::Error: return 2;
    case base::FlagSet::Outcome::Ok: break;
  }

  if (o.db.empty()) fatal("-db is required (absolute path)");
  if (o.db[0] != '/') fatal("-db must be an absolute path, got " + base::quote(o.db));

  if (!o.token.empty() && !o.tokenFile.empty()) fatal("-token and -token-file cannot both be given");
  std::string token = o.token;
  if (!o.tokenFile.empty()) {
    auto t = api::TokenFromFile(o.tokenFile);
    if (!t) fatal(t.error().text());
    token = std::move(*t);
  } else if (token.empty()) {
    auto t = api::NewToken();
    if (!t) fatal("generate token: " + t.error().text());
    token = std::move(*t);
  }

  std::shared_ptr<store::Store> st;
  {
    auto opened = store::NewSQLite(o.db);
    if (!opened) {
      if (opened.error().is(store::ErrUnusableDatabase)) {
        // Nothing was written to it: say which file it is and how to get going again.
        base::logLine("store: " + opened.error().text());
        fatal("store: " + base::quote(o.db) +
              " cannot be used as this version's database and was left as it was; to keep its data, run the "
              "version of Tolvane that wrote it, or move it aside (with its -wal and -shm files, if any) and "
              "start again with a new database");
      }
      fatal("store: " + opened.error().text());
    }
    st = std::move(*opened);
  }

  // The manager starts resolving the login environment at once, while the rest starts up.
  std::shared_ptr<pty::Manager> manager = pty::NewManager(o.appVersion);

  base::logf("containment: %s", pty::Containment().c_str());

  // Terminals run in the PTY host when one can be had, so they outlive this process; otherwise
  // here. A host that goes away while the service runs takes its terminals with it; the next
  // terminal then starts a new host the same way, or runs here from then on if none will start.
  std::shared_ptr<holdfast::Backend> hostLink;
  std::set<std::string> held;
  if (!o.ptyHost.empty()) {
    std::string socket = o.ptyHostSocket.empty() ? besideDB(o.db, "host.sock") : o.ptyHostSocket;
    auto connect = [&o, socket]() -> base::Result<std::shared_ptr<holdfast::Client>> {
      auto connected = holdfast::Connect(o.ptyHost, socket, o.appVersion, o.ptyHostIdle);
      if (!connected) return connected.error();
      if (connected->spawned) {
        base::logf("pty host: started a new one on %s", socket.c_str());
      } else {
        base::logf("pty host: found one already running on %s, version %s", socket.c_str(),
                   connected->client->Hello().Host.c_str());
      }
      return connected->client;
    };
    auto connected = connect();
    if (!connected) {
      base::logf("pty host: %s; opening terminals in this process instead", connected.error().text().c_str());
    } else {
      holdfast::Replacement replacement;
      replacement.reconnect = connect;
      replacement.lost = [st](const base::Error& why, const std::vector<std::string>& sessions) {
        base::logf("pty host: lost the connection (%s); its %zu session(s) ended with it, new terminals start in a "
                   "new host",
                   why.text().c_str(), sessions.size());
        service::reapLostHost(*st, sessions);
      };
      replacement.givenUp = [](const base::Error& why) {
        base::logf("pty host: %s; opening terminals in this process instead", why.text().c_str());
      };
      hostLink = holdfast::NewBackend(socket, *connected, std::move(replacement));
      manager->SetBackend(hostLink);
      held = service::adoptFromHost(*st, *manager, *hostLink);
    }
  }
  service::reapLeftovers(*st, held);

  std::unique_ptr<server::Server> srv = server::New(nullptr);
  auto bound = srv->Listen(o.addr);
  if (!bound) fatal("listen: " + bound.error().text());
  std::string baseURL = "http://" + *bound;

  std::shared_ptr<api::Guard> guard = api::NewGuard(token, *bound);
  std::shared_ptr<api::Handler> apiHandler = api::New(st, manager, guard);

  manager->SetEndpoint(baseURL, token);

  std::string endpointPath = besideDB(o.db, "endpoint.json");
  bool endpointWritten = false;
  if (auto s = endpoint::Write(endpointPath, {baseURL, token}); !s) {
    base::logf("endpoint file: %s; sessions will not find a restarted service", s.error().text().c_str());
  } else {
    endpointWritten = true;
    manager->SetEndpointFile(endpointPath);
  }

  service::Routes routes;
  routes.api = apiHandler->handler();
  routes.dev = o.dev;
  if (o.dev) {
    service::Profiles profiles;
    // The session manager adds its "sessions" profile here.
    routes.pprof = profiles.handler();
    routes.web = service::devProxy(std::string(service::devServerURL));
  } else {
    std::shared_ptr<const api::WebRoot> root = webdist::root();
    if (!root || !root->file("index.html")) fatal("embed: the embedded web client has no index.html");
    routes.web = api::spaHandler(root);
  }
  srv->SetHandler(guard->Bootstrap(guard->Protect(service::outerRouter(std::move(routes)))));
  // The guard's refusals are decided on the head, so a client without the token never makes the
  // service read (and hold) a body or a large head for it.
  srv->SetHeadCheck(guard->HeadCheck(), token);

  // Signals are subscribed before the listening line goes out, so that a parent which signals as
  // soon as it has read the line is heard rather than killing the process.
  asio::io_context events(1);
  asio::signal_set signals(events, SIGINT, SIGTERM);
  auto stdinClosed = std::make_shared<sync::OneShot>();

  std::thread serveTask([&srv, &bound, &o, &endpointPath, endpointWritten] {
    nameThread("serve");
    base::writeAll(1, "tolvane listening on http://" + *bound + "\n");
    ::fsync(1);  // fails harmlessly on a pipe
    // The token itself stays out of the log: it says where to find it.
    if (!o.tokenFile.empty()) {
      base::logf("open http://%s/ with the token from %s", bound->c_str(), o.tokenFile.c_str());
    } else if (endpointWritten) {
      base::logf("open http://%s/ with the token from %s", bound->c_str(), endpointPath.c_str());
    }
    base::Status served = srv->Serve();
    if (!served.ok() && !served.error().is(server::ErrServerClosed)) {
      fatal("serve: " + served.error().text());
    }
  });

  if (o.exitWithStdin) watchStdin(stdinClosed);

  enum class Reason { Signal, StdinClosed };
  Reason reason = Reason::Signal;
  // A named coroutine lambda: its captures must outlive the wait, which runs inside events.run().
  auto firstEvent = [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    if (o.exitWithStdin) {
      auto first = co_await (signals.async_wait(asio::use_awaitable) || stdinClosed->wait());
      reason = first.index() == 0 ? Reason::Signal : Reason::StdinClosed;
    } else {
      co_await signals.async_wait(asio::use_awaitable);
    }
  };
  asio::co_spawn(events, firstEvent(), asio::detached);
  // Only the first event is acted on: the signal set stays installed, so a second SIGINT or
  // SIGTERM during shutdown is held there and changes nothing.
  events.run();

  base::logLine(reason == Reason::Signal ? "shutting down on signal"
                                         : "shutting down: stdin closed, parent process is gone");
  auto deadline = std::chrono::steady_clock::now() + shutdownBound;

  // Every live session ends here (its viewers see "service stopping") before the store is told
  // that no terminal of this process runs any more.
  manager->DestroyAll();

  // With the host still in use, what it runs now is what this service leaves behind; once the
  // manager has dropped it, the terminals ran here and ended with their sessions.
  if (hostLink) hostLink->StopWatching();
  if (std::shared_ptr<pty::Backend> inUse = manager->Backend()) {
    std::size_t running = 0;
    if (auto list = inUse->Running()) {
      for (const auto& r : *list) running += r.Alive ? 1 : 0;
    }
    base::logf("leaving %zu session(s) running in the pty host", running);
  } else if (auto s = st->ClearAllSessionProcesses(); !s) {
    base::logf("clear recorded processes: %s", s.error().text().c_str());
  }

  (void)srv->Shutdown(deadline);  // the outcome is not reported
  serveTask.join();
  base::logLine("done");
  (void)st->Close();
  return 0;
}
