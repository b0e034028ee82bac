#include "pty/env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/fdio.h"
#include "pty/localpty_platform.h"
#include "pty/localpty_spawn.h"

extern char** environ;

namespace tolvane::pty {
namespace {

constexpr std::string_view envMarker = "__TOLVANE_ENV__\n";

// The key of an entry, or nullopt when it has no "=".
std::optional<std::string_view> keyOf(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return entry.substr(0, eq);
}

// Appends whatever the non-blocking `fd` has now; false once it reached end of file (or failed).
bool drain(int fd, std::string& out) { return base::readAvailable(fd, out) == base::ReadEnd::wouldBlock; }

// Runs `argv` with `env`, no input and standard error discarded, and returns its standard
// output if it exits with status 0 within `limit`. A run over the limit is killed together with
// its process group. The process is always reaped.
std::optional<std::string> captureOutput(const std::vector<std::string>& argv, const EnvList& env,
                                         std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;

  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return std::nullopt;
  auto out = platform::makePipe(true);
  if (!out) {
    ::close(devNull);
    return std::nullopt;
  }
  auto [outRead, outWrite] = out.value();

  SpawnSpec spec;
  spec.path = argv.front();
  spec.argv = argv;
  spec.env = env;
  spec.stdinFd = devNull;
  spec.stdoutFd = outWrite;
  spec.stderrFd = devNull;
  // Its own session: an interactive shell must not find (and take over) our controlling
  // terminal, and a time-out can then kill everything it started.
  spec.newSession = true;
  auto pid = spawnChild(spec);
  ::close(outWrite);
  ::close(devNull);
  if (!pid) {
    ::close(outRead);
    return std::nullopt;
  }

  std::string text;
  bool open = true;
  int status = 0;
  for (;;) {
    if (open) open = drain(outRead, text);
    pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      // Everything it wrote is in the pipe by now. Descendants that still hold the pipe open
      // (something a start-up file left running) are not waited for.
      if (open) drain(outRead, text);
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      ::kill(-*pid, SIGKILL);
      ::kill(*pid, SIGKILL);
      waitChild(*pid);
      ::close(outRead);
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (open) {
      platform::waitReady(outRead, false, -1, static_cast<int>(std::min<long long>(left, 50)));
    } else {
      // Output is complete; the process is on its way out.
      ::usleep(static_cast<useconds_t>(std::min<long long>(left, 2) * 1000));
    }
  }
  ::close(outRead);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

}  // namespace

envSource::envSource(Resolver f) {
  std::packaged_task<EnvList()> task(std::move(f));
  done_ = task.get_future();
  task_ = std::thread(std::move(task));
}

envSource::~envSource() {
  if (task_.joinable()) task_.join();
}

const EnvList& envSource::get() {
  std::call_once(once_, [this] {
    try {
      value_ = done_.get();
    } catch (...) {
      // Only an allocation failure can get here; terminals then start with no base at all.
      value_.clear();
    }
  });
  return value_;
}

std::unique_ptr<envSource> resolveInBackground(envSource::Resolver f) { return std::make_unique<envSource>(std::move(f)); }

std::string envValue(const EnvList& env, std::string_view want) {
  for (const auto& e : env) {
    auto key = keyOf(e);
    if (key && *key == want) return e.substr(key->size() + 1);
  }
  return {};
}

EnvList readLoginEnv(const EnvList& base, std::chrono::milliseconds limit) {
  std::string shell = envValue(base, "SHELL");
  if (shell.empty()) return {};
  auto out = captureOutput({shell, "-l", "-i", "-c", "echo __TOLVANE_ENV__; env -0"}, base, limit);
  if (!out) return {};
  size_t at = out->find(envMarker);
  if (at == std::string::npos) return {};

  EnvList env;
  std::string_view rest(*out);
  rest.remove_prefix(at + envMarker.size());
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    std::string_view piece = rest.substr(0, nul);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && eq > 0) env.emplace_back(piece);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return env;
}

EnvList mergeLoginEnv(const EnvList& base, const EnvList& resolved) {
  if (resolved.empty()) return base;
  std::set<std::string_view> baseKeys;
  for (const auto& e : base) {
    if (auto k = keyOf(e)) baseKeys.insert(*k);
  }
  EnvList result;
  std::vector<std::string> onlyLogin;
  bool pathReplaced = false;
  for (const auto& e : resolved) {
    auto k = keyOf(e);
    if (!k) continue;
    if (*k == "PATH") {
      result.push_back(e);
      pathReplaced = true;
    } else if (!baseKeys.count(*k)) {
      onlyLogin.push_back(e);
    }
  }
  for (const auto& e : base) {
    auto k = keyOf(e);
    if (pathReplaced && k && *k == "PATH") continue;
    result.push_back(e);
  }
  std::sort(onlyLogin.begin(), onlyLogin.end());
  for (auto& e : onlyLogin) result.push_back(std::move(e));
  return result;
}

EnvList loginEnv(const EnvList& base, std::chrono::milliseconds limit) {
  return mergeLoginEnv(base, readLoginEnv(base, limit));
}

EnvList terminalEnv(const EnvList& base, std::string_view appVersion) {
  // std::map keeps both lists sorted by key, the order they are appended in.
  std::map<std::string, std::string> defaults{
      {"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}, {"FORCE_HYPERLINK", "1"}};
  std::map<std::string, std::string> forced{{"TERM_PROGRAM", "tolvane"}};
  if (!appVersion.empty()) forced.emplace("TERM_PROGRAM_VERSION", std::string(appVersion));

  EnvList result;
  for (const auto& e : base) {
    auto k = keyOf(e);
    if (!k) {
      result.push_back(e);
      continue;
    }
    std::string key(*k);
    if (forced.count(key)) continue;
    defaults.erase(key);
    result.push_back(e);
  }
  for (const auto& [k, v] : defaults) result.push_back(k + "=" + v);
  for (const auto& [k, v] : forced) result.push_back(k + "=" + v);
  return result;
}

EnvList serviceEnv() {
  EnvList env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

EnvList baseEnv(std::string_view appVersion) { return terminalEnv(loginEnv(serviceEnv()), appVersion); }

EnvList sessionEnv(std::string_view id, std::string_view baseURL, std::string_view token, std::string_view endpointFile) {
  if (baseURL.empty()) return {};
  EnvList env{"TOLVANE_SESSION=" + std::string(id), "TOLVANE_URL=" + std::string(baseURL),
              "TOLVANE_TOKEN=" + std::string(token)};
  if (!endpointFile.empty()) env.push_back("TOLVANE_ENDPOINT=" + std::string(endpointFile));
  return env;
}

}  // namespace tolvane::pty
