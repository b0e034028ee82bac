#pragma once
// The persistence interface of the service: every other part reads and writes its records
// through `Store`. Lists come back in their stored order; an empty list is not an error.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/records.h"

namespace tolvane::store {

// What every Get... operation fails with when no row has the id; test with err.is(ErrNotFound).
inline const base::Sentinel ErrNotFound{"not found"};
// What opening fails with when the file is not a database this build can use (not a database at
// all, damaged, or written by a newer version); the file is left exactly as it was.
inline const base::Sentinel ErrUnusableDatabase{"unusable database"};

class Store {
 public:
  virtual ~Store() = default;

  virtual base::Status CreateSession(const Session& s) = 0;
  virtual base::Result<Session> GetSession(std::string_view id) = 0;
  virtual base::Result<std::vector<Session>> ListSessions() = 0;
  // Sets s.UpdatedAt to now, then rewrites everything but the id, creation time and snapshot.
  // An unknown id changes nothing and is no error.
  virtual base::Status UpdateSession(Session& s) = 0;
  // Gives each listed session its position as sort order, all or nothing; unknown ids are skipped.
  virtual base::Status ReorderSessions(const std::vector<std::string>& ids) = 0;
  // Deletes the session and its statistics row; an unknown id is no error.
  virtual base::Status DeleteSession(std::string_view id) = 0;

  virtual base::Status CreateGroup(const Group& g) = 0;
  virtual base::Result<Group> GetGroup(std::string_view id) = 0;
  virtual base::Result<std::vector<Group>> ListGroups() = 0;
  virtual base::Status UpdateGroup(const Group& g) = 0;
  // Moves the group's sessions to no group, then deletes the group, all or nothing.
  virtual base::Status DeleteGroup(std::string_view id) = 0;

  virtual base::Status CreateLayout(const Layout& l) = 0;
  virtual base::Result<Layout> GetLayout(std::string_view id) = 0;
  virtual base::Result<std::vector<Layout>> ListLayouts() = 0;
  virtual base::Status UpdateLayout(const Layout& l) = 0;
  virtual base::Status DeleteLayout(std::string_view id) = 0;

  virtual base::Status CreateSnippet(const Snippet& s) = 0;
  virtual base::Result<Snippet> GetSnippet(std::string_view id) = 0;
  virtual base::Result<std::vector<Snippet>> ListSnippets() = 0;
  // Rewrites everything but the id and creation time; UpdatedAt is taken from the record.
  virtual base::Status UpdateSnippet(const Snippet& s) = 0;
  virtual base::Status DeleteSnippet(std::string_view id) = 0;

  virtual base::Result<SessionStats> GetStats(std::string_view sessionID) = 0;
  virtual base::Status UpsertStats(const SessionStats& st) = 0;

  virtual base::Status Close() = 0;

  // The process that last ran the session's terminal: its id and start time (0 for none).
  virtual base::Status SetSessionProcess(std::string_view id, int64_t pid, int64_t start) = 0;
  virtual base::Status ClearAllSessionProcesses() = 0;

  // The last screen image a web view saved for the session; empty if never set.
  virtual base::Status SetSessionSnapshot(std::string_view id, std::string_view screen) = 0;
  virtual base::Result<std::string> GetSessionSnapshot(std::string_view id) = 0;
};

}  // namespace tolvane::store
