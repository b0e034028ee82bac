// tolvane-mcp: the agent bridge. An agent inside one of the service's terminals starts it as its
// MCP server; it speaks the protocol on standard input and output and carries out each tool call
// as requests to the service (and to the desktop shell's browser endpoint).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "agentmcp/tools.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main() {
  using namespace tolvane;
  agentmcp::Service service;
  service.Session = env("TOLVANE_SESSION");
  service.EndpointFile = env("TOLVANE_ENDPOINT");
  service.URL = env("TOLVANE_URL");
  service.Token = env("TOLVANE_TOKEN");
  if (service.Session.empty() || (service.EndpointFile.empty() && (service.URL.empty() || service.Token.empty()))) {
    std::fputs("tolvane-mcp: it must be started from a terminal inside Tolvane, where TOLVANE_SESSION and TOLVANE_ENDPOINT "
               "(or TOLVANE_URL and TOLVANE_TOKEN) are set\n",
               stderr);
    return 1;
  }

  // A client that vanishes must show up as a failed write, not kill the bridge.
  ::signal(SIGPIPE, SIG_IGN);
  // SIGINT is taken by one thread with sigwait; every other thread inherits the blocked mask.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);

  auto server = agentmcp::New(std::move(service), "1");
  std::atomic<bool> interrupted{false};
  std::thread([&] {
    int sig = 0;
    if (sigwait(&interrupt, &sig) == 0) {
      interrupted = true;
      server->Stop();
    }
  }).detach();

  auto st = server->Serve(STDIN_FILENO, STDOUT_FILENO);
  if (!st && !interrupted) {
    std::fprintf(stderr, "tolvane-mcp: %s\n", st.error().text().c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }
  // The signal thread may still sit in sigwait; leave without unwinding around it.
  std::fflush(stdout);
  std::_Exit(0);
}
