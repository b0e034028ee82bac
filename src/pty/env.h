#pragma once
// The environment of new terminals: the user's login environment merged into the service's own,
// the terminal variables, and the variables that lead programs inside a terminal back to the
// service. Environment lists are ordered KEY=VALUE strings; the key is the text before the
// first "=".
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvane::pty {

using EnvList = std::vector<std::string>;

// How long the user's login shell may take to print its environment before it is killed.
inline constexpr std::chrono::milliseconds loginShellLimit{5000};

// A value computed once in the background and waited for on first use. The manager makes one at
// start-up so the login shell runs while the rest of the service starts:
//
//   env_(std::make_unique<envSource>([v = appVersion] { return baseEnv(v); }))
//
// get() may be called from any number of threads; the first callers wait for the result.
class envSource {
 public:
  using Resolver = std::function<EnvList()>;

  // Starts `f` on its own thread at once.
  explicit envSource(Resolver f);
  // Waits for the background thread (bounded by whatever bounds `f`).
  ~envSource();
  envSource(const envSource&) = delete;
  envSource& operator=(const envSource&) = delete;

  // The result of `f`; the first call waits for it.
  const EnvList& get();

 private:
  std::once_flag once_;
  std::future<EnvList> done_;
  EnvList value_;
  std::thread task_;
};

// Same as constructing an envSource.
std::unique_ptr<envSource> resolveInBackground(envSource::Resolver f);

// The value of the first entry whose key is exactly `want`, or "".
std::string envValue(const EnvList& env, std::string_view want);

// The environment the user's login shell (SHELL in `base`) ends up with, run as
// `$SHELL -l -i -c 'echo __TOLVANE_ENV__; env -0'` with `base` as its environment, no input, in
// a session of its own (so an interactive shell cannot grab our controlling terminal), killed
// with its process group after `limit`. Any failure (no SHELL, start error, non-zero exit,
// time-out, no marker) yields an empty list; nothing is logged.
EnvList readLoginEnv(const EnvList& base, std::chrono::milliseconds limit = loginShellLimit);

// The login shell's PATH first, then `base` (minus its PATH when replaced), then the variables
// only the login shell had, sorted. An empty `resolved` returns `base` unchanged.
EnvList mergeLoginEnv(const EnvList& base, const EnvList& resolved);

// mergeLoginEnv(base, readLoginEnv(base, limit)).
EnvList loginEnv(const EnvList& base, std::chrono::milliseconds limit = loginShellLimit);

// Adds the terminal variables: TERM, COLORTERM, FORCE_HYPERLINK as defaults (only where `base`
// has none), TERM_PROGRAM=tolvane and TERM_PROGRAM_VERSION=appVersion (when not empty) forced.
EnvList terminalEnv(const EnvList& base, std::string_view appVersion);

// This process's own environment, in order.
EnvList serviceEnv();

// The base environment of new terminals: terminalEnv(loginEnv(serviceEnv()), appVersion).
// Blocks for up to the login shell's limit; meant for an envSource.
EnvList baseEnv(std::string_view appVersion);

// The variables that lead programs in session `id` back to the service. Empty while `baseURL`
// is empty (the listener is not bound yet); otherwise TOLVANE_SESSION, TOLVANE_URL,
// TOLVANE_TOKEN and, only when `endpointFile` is not empty (the endpoint file was written),
// TOLVANE_ENDPOINT. The manager calls it under its endpoint lock with its own fields.
EnvList sessionEnv(std::string_view id, std::string_view baseURL, std::string_view token, std::string_view endpointFile);

}  // namespace tolvane::pty
