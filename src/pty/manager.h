#pragma once
// The service's registry of live terminal sessions, keyed by session id. It starts sessions with
// the right environment (in the PTY host when a Backend is set, else in this process), adopts
// sessions the host still runs after a restart, looks them up for the API, and ends them one by
// one or all at once.
//
// mu_ (reader/writer) guards the map and the backend and is never held while a session is
// started, adopted or ended, or while the backend is called: slow terminals never block lookups.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pty/backend.h"
#include "pty/env.h"
#include "pty/session.h"

namespace tolvane::pty {

struct AdoptResult {
  std::shared_ptr<Session> session;
  bool complete = false;  // the replayed history reaches back to the terminal's first output
};

struct CreateResult {
  std::shared_ptr<Session> session;
  bool created = false;  // false: a live session with that id already existed and is returned
};

class Manager {
 public:
  // `resolve` computes the base environment of new terminals; it starts at once on its own
  // thread. NewManager passes the user's login environment plus the terminal variables.
  explicit Manager(envSource::Resolver resolve);
  // Ends nothing: sessions still listed are dropped, which closes (or detaches) their terminals.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetBackend(std::shared_ptr<pty::Backend> backend);
  std::shared_ptr<pty::Backend> Backend() const;
  // The service's own URL ("http://" and the bound address) and access token, for the variables
  // that lead programs in new terminals back to the service.
  void SetEndpoint(std::string baseURL, std::string token);
  // The endpoint file's path, once it has been written.
  void SetEndpointFile(std::string path);

  // Starts a new session and lists it under `id`. Does not look for a live session with that id:
  // an existing entry is replaced (and that session keeps running unlisted), so callers use fresh
  // ids. Errors: "start session: " and the cause; nothing is kept.
  base::Result<std::shared_ptr<Session>> Create(const std::string& id, const std::string& command,
                                                const std::string& workDir, const std::vector<std::string>& envVars,
                                                std::uint16_t cols, std::uint16_t rows);
  // Like Create, but starts at most one terminal per id: when a session with `id` is listed, or
  // another caller is starting one right now, it returns that session (created = false) instead,
  // waiting for the other start to finish. A failed start is reported to every caller that waited
  // for it; the next call tries again.
  base::Result<CreateResult> CreateIfAbsent(const std::string& id, const std::string& command, const std::string& workDir,
                                            const std::vector<std::string>& envVars, std::uint16_t cols, std::uint16_t rows);
  // Takes over the terminal the backend already runs for `id`. Errors: "adopt <id>: no backend",
  // "adopt <id>: " and the backend's error.
  base::Result<AdoptResult> Adopt(const std::string& id, const std::string& command, const std::string& workDir,
                                  const std::vector<std::string>& envVars, std::uint16_t cols, std::uint16_t rows);
  // The live session listed under `id`, or null.
  std::shared_ptr<Session> Get(const std::string& id) const;
  // Ends one session and has the backend forget it. An id that is not listed is ignored.
  void Destroy(const std::string& id);
  // Ends every session object here but leaves the backend's terminals running (service
  // shutdown: the next start adopts them).
  void DestroyAll();
  // Ends every session and kills each in the backend too.
  void StopEverything();

  // The variables for session `id` that point back at this service (empty before SetEndpoint).
  std::vector<std::string> sessionEnv(const std::string& id) const;

 private:
  // A start in progress for CreateIfAbsent; its waiters block on `cv` until `finished`.
  struct pendingStart {
    bool finished = false;
    std::shared_ptr<Session> session;
    std::optional<base::Error> err;
  };

  // Steps 1-6 of a start: the new session, started, or the wrapped error.
  base::Result<std::shared_ptr<Session>> startSession(const std::string& id, const std::string& command,
                                                      const std::string& workDir, const std::vector<std::string>& envVars,
                                                      std::uint16_t cols, std::uint16_t rows);

  mutable std::shared_mutex mu_;  // guards sessions_, backend_, starting_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::shared_ptr<pty::Backend> backend_;
  std::map<std::string, std::shared_ptr<pendingStart>> starting_;
  std::condition_variable_any startedCV_;  // a pendingStart finished (waits on mu_)

  std::unique_ptr<envSource> env_;

  mutable std::shared_mutex endpointMu_;  // guards baseURL_, endpointFile_, token_
  std::string baseURL_;
  std::string endpointFile_;
  std::string token_;
};

// A manager whose base environment is the user's login environment for `appVersion`.
std::unique_ptr<Manager> NewManager(std::string_view appVersion);

// The stored multi-line environment text as KEY=VALUE entries: each line trimmed, blank lines and
// lines without "=" dropped, order kept.
std::vector<std::string> ParseEnvVars(std::string_view raw);

}  // namespace tolvane::pty
