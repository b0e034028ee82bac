/*
 * Starts, adopts, looks up and ends terminal sessions, and keeps the map that finds them by id. A
 * start layers the service's own variables over the base environment, hands the result to a new
 * session, and lists the session only once it runs. A backend that answers ErrNoBackend is dropped
 * and the same session is started in this process instead. Slow calls run outside mu_ on
 * shared_ptr copies, so the map can change while they run. The endpoint strings have a separate
 * lock, endpointMu_.
 */
#include "pty/manager.h"

#include "base/log.h"

namespace tolvane::pty {

Manager::Manager(envSource::Resolver resolve) : env_(resolveInBackground(std::move(resolve))) {}

Manager::~Manager() = default;

std::unique_ptr<Manager> NewManager(std::string_view appVersion) {
  // The version is copied into the closure because the resolver runs on another thread, possibly
  // after the text behind the view is gone.
  return std::make_unique<Manager>([v = std::string(appVersion)] { return baseEnv(v); });
}

// Affects only calls that read the backend afterwards; a start already under way keeps the
// shared_ptr it copied.
void Manager::SetBackend(std::shared_ptr<pty::Backend> backend) {
  std::unique_lock l(mu_);
  backend_ = std::move(backend);
}

std::shared_ptr<pty::Backend> Manager::Backend() const {
  std::shared_lock l(mu_);
  return backend_;
}

// Both values change under one lock hold, so sessionEnv cannot pair a new URL with an old token.
void Manager::SetEndpoint(std::string baseURL, std::string token) {
  std::unique_lock l(endpointMu_);
  baseURL_ = std::move(baseURL);
  token_ = std::move(token);
}

void Manager::SetEndpointFile(std::string path) {
  std::unique_lock l(endpointMu_);
  endpointFile_ = std::move(path);
}

std::vector<std::string> Manager::sessionEnv(const std::string& id) const {
  std::shared_lock l(endpointMu_);
  // The qualifier picks the free function; the bare name would find this one-argument member and
  // fail to compile.
  return pty::sessionEnv(id, baseURL_, token_, endpointFile_);
}

base::Result<std::shared_ptr<Session>> Manager::startSession(const std::string& id, const std::string& command,
                                                             const std::string& workDir,
                                                             const std::vector<std::string>& envVars, std::uint16_t cols,
                                                             std::uint16_t rows) {
  auto s = newSession(id, command, workDir, envVars);
  auto b = Backend();
  // The first start waits here until the login environment has been resolved.
  const EnvList& base = env_->get();
  // The service variables go second so that they win: a TOLVANE_URL inherited in the base gives
  // way to the current one.
  auto env = mergeEnv(base, sessionEnv(id));
  auto st = s->start(b.get(), env, cols, rows);
  // Any other error skips the local retry and is returned, so a refused start does not silently
  // move into this process.
  if (!st && b && st.error().is(ErrNoBackend)) {
    // The backend can run no more terminals: this one and every later one run here.
    {
      std::unique_lock l(mu_);
      // Another thread may have set a new backend since b was copied; the comparison keeps that
      // one.
      if (backend_ == b) backend_ = nullptr;
    }
    st = s->start(nullptr, env, cols, rows);
  }
  if (!st) {
    s->Screen().Close();
    return base::Error::wrap("start session", st.error());
  }
  return s;
}

base::Result<std::shared_ptr<Session>> Manager::Create(const std::string& id, const std::string& command,
                                                       const std::string& workDir, const std::vector<std::string>& envVars,
                                                       std::uint16_t cols, std::uint16_t rows) {
  auto s = startSession(id, command, workDir, envVars, cols, rows);
  if (!s) return s;
  std::unique_lock l(mu_);
  // Listing comes after a successful start, so Get cannot return a session that never ran.
  sessions_[id] = s.value();
  return s;
}

base::Result<CreateResult> Manager::CreateIfAbsent(const std::string& id, const std::string& command,
                                                   const std::string& workDir, const std::vector<std::string>& envVars,
                                                   std::uint16_t cols, std::uint16_t rows) {
  std::shared_ptr<pendingStart> mine;
  {
    // Both lookups and the claim in starting_ share one lock hold; with a gap between them two
    // callers could each find nothing and each start a terminal.
    std::unique_lock l(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return CreateResult{it->second, false};
    if (auto it = starting_.find(id); it != starting_.end()) {
      // Someone else is starting this id: wait for their outcome rather than start a second
      // terminal. Waiting releases the lock, so lookups and other starts go on meanwhile.
      std::shared_ptr<pendingStart> theirs = it->second;
      // The condition variable serves all ids, so the predicate checks this record. The copy keeps
      // the record alive after the starter erases it from starting_.
      startedCV_.wait(l, [&] { return theirs->finished; });
      if (theirs->err) return *theirs->err;
      return CreateResult{theirs->session, false};
    }
    mine = std::make_shared<pendingStart>();
    starting_[id] = mine;
  }

  auto s = startSession(id, command, workDir, envVars, cols, rows);
  {
    std::unique_lock l(mu_);
    // Dropping the claim and listing the session happen in one lock hold, so a newcomer sees one
    // or the other. After a failure it sees neither and starts afresh.
    starting_.erase(id);
    mine->finished = true;
    if (s) {
      mine->session = s.value();
      sessions_[id] = s.value();
    } else {
      mine->err = s.error();
    }
  }
  startedCV_.notify_all();
  if (!s) return s.error();
  return CreateResult{s.value(), true};
}

base::Result<AdoptResult> Manager::Adopt(const std::string& id, const std::string& command, const std::string& workDir,
                                         const std::vector<std::string>& envVars, std::uint16_t cols, std::uint16_t rows) {
  auto b = Backend();
  if (!b) return base::Error(base::sprintf("adopt %s: no backend", id.c_str()));
  auto adopted = b->Adopt(id);
  if (!adopted) return base::Error::wrap(base::sprintf("adopt %s", id.c_str()), adopted.error());
  auto s = newSession(id, command, workDir, envVars);
  // No environment is merged here, since the process already runs with the one it was given.
  s->adopt(std::move(adopted->pty), adopted->replay, cols, rows);
  {
    std::unique_lock l(mu_);
    sessions_[id] = s;
  }
  return AdoptResult{s, adopted->complete};
}

std::shared_ptr<Session> Manager::Get(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

void Manager::Destroy(const std::string& id) {
  std::shared_ptr<Session> s;
  std::shared_ptr<pty::Backend> b;
  {
    std::unique_lock l(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      // Taking the entry out under the lock settles races: a second Destroy for the same id finds
      // nothing and returns before reaching the backend.
      s = std::move(it->second);
      sessions_.erase(it);
    }
    b = backend_;
  }
  if (!s) return;
  s->kill();
  if (b) {
    if (auto st = b->Kill(id); !st) {
      base::logf("pty: telling the backend to forget %s: %s", id.c_str(), st.error().text().c_str());
    }
  }
}

void Manager::DestroyAll() {
  std::vector<std::string> ids;
  {
    std::unique_lock l(mu_);
    for (auto& [id, s] : sessions_) ids.push_back(id);
  }
  // One identifier at a time, so sessions created meanwhile are left alone.
  for (const auto& id : ids) {
    std::shared_ptr<Session> s;
    {
      std::unique_lock l(mu_);
      auto it = sessions_.find(id);
      // Another call may have ended this session since the ids were collected.
      if (it == sessions_.end()) continue;
      s = std::move(it->second);
      sessions_.erase(it);
    }
    s->stopForShutdown();
  }
}

void Manager::StopEverything() {
  std::map<std::string, std::shared_ptr<Session>> all;
  std::shared_ptr<pty::Backend> b;
  {
    std::unique_lock l(mu_);
    b = backend_;
    // The swap empties the registry in one step; sessions listed later land in the fresh map and
    // are not stopped.
    all.swap(sessions_);
  }
  for (auto& [id, s] : all) s->stopForShutdown();
  if (!b) return;
  for (auto& [id, s] : all) {
    if (auto st = b->Kill(id); !st) {
      base::logf("pty: stopping %s in the backend: %s", id.c_str(), st.error().text().c_str());
    }
  }
}

std::vector<std::string> ParseEnvVars(std::string_view raw) {
  std::vector<std::string> out;
  // A fixed set avoids std::isspace, which depends on the locale and is undefined for negative
  // char values.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!raw.empty()) {
    std::size_t nl = raw.find('\n');
    std::string_view line = raw.substr(0, nl);
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
    while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && isSpace(line.back())) line.remove_suffix(1);
    // Only the presence of "=" counts, so "=x" and "C=" are kept.
    if (!line.empty() && line.find('=') != std::string_view::npos) out.emplace_back(line);
  }
  return out;
}

}  // namespace tolvane::pty
