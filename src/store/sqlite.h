#pragma once
// The SQLite implementation of Store. One database file, shared by a small pool of connections:
// one writer (writes are serialised in-process, so they never fight over SQLite's write lock)
// and a few readers, which the write-ahead log lets proceed while a write is in progress.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tolvane::store {

class SQLiteStore;

// Opens (creating if absent) the database at `path`, brings its schema up to date and seeds the
// default group. Fails with "open sqlite: ...", "migrate: ..." or "seed: ...".
base::Result<std::unique_ptr<SQLiteStore>> NewSQLite(const std::string& path);

class SQLiteStore final : public Store {
 public:
  // Connections, pooled; defined in sqlite.cpp.
  class Conn;

  ~SQLiteStore() override;
  SQLiteStore(const SQLiteStore&) = delete;
  SQLiteStore& operator=(const SQLiteStore&) = delete;

  base::Status CreateSession(const Session& s) override;
  base::Result<Session> GetSession(std::string_view id) override;
  base::Result<std::vector<Session>> ListSessions() override;
  base::Status UpdateSession(Session& s) override;
  base::Status ReorderSessions(const std::vector<std::string>& ids) override;
  base::Status DeleteSession(std::string_view id) override;

  base::Status CreateGroup(const Group& g) override;
  base::Result<Group> GetGroup(std::string_view id) override;
  base::Result<std::vector<Group>> ListGroups() override;
  base::Status UpdateGroup(const Group& g) override;
  base::Status DeleteGroup(std::string_view id) override;

  base::Status CreateLayout(const Layout& l) override;
  base::Result<Layout> GetLayout(std::string_view id) override;
  base::Result<std::vector<Layout>> ListLayouts() override;
  base::Status UpdateLayout(const Layout& l) override;
  base::Status DeleteLayout(std::string_view id) override;

  base::Status CreateSnippet(const Snippet& s) override;
  base::Result<Snippet> GetSnippet(std::string_view id) override;
  base::Result<std::vector<Snippet>> ListSnippets() override;
  base::Status UpdateSnippet(const Snippet& s) override;
  base::Status DeleteSnippet(std::string_view id) override;

  base::Result<SessionStats> GetStats(std::string_view sessionID) override;
  base::Status UpsertStats(const SessionStats& st) override;

  // Waits for operations in progress, then closes every connection. Later calls fail.
  base::Status Close() override;

  base::Status SetSessionProcess(std::string_view id, int64_t pid, int64_t start) override;
  base::Status ClearAllSessionProcesses() override;

  base::Status SetSessionSnapshot(std::string_view id, std::string_view screen) override;
  base::Result<std::string> GetSessionSnapshot(std::string_view id) override;

 private:
  friend base::Result<std::unique_ptr<SQLiteStore>> NewSQLite(const std::string& path);
  SQLiteStore(std::string path, std::unique_ptr<Conn> writer);

  // Runs fn on the writer connection, one writer at a time.
  template <class Fn>
  auto withWriter(Fn&& fn) -> decltype(fn(std::declval<Conn&>()));
  // Runs fn on a reader connection from the pool, opening one if none is idle and the pool has room.
  template <class Fn>
  auto withReader(Fn&& fn) -> decltype(fn(std::declval<Conn&>()));

  base::Status seed();

  static constexpr size_t kMaxReaders = 4;

  // Reports a row that a list left out because it cannot be read.
  std::function<void(const char*, const std::string&, const base::Error&)> skipped_;
  std::mutex skippedMu_;
  std::set<std::string> skippedLogged_;  // guarded by skippedMu_

  const std::string path_;

  std::mutex writeMu_;
  std::unique_ptr<Conn> writer_;  // null once closed

  std::mutex poolMu_;
  std::condition_variable poolCv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t readers_ = 0;  // readers open, idle or in use
  bool closed_ = false;
};

}  // namespace tolvane::store
