#include "store/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "base/uuid.h"

namespace tolvane::store {
namespace {

// The schema, one script per version: script n takes the database from version n-1 to n.
// Scripts are only ever appended; an applied script never changes.
const std::array<const char*, 6> migrations = {
    // 1
    "CREATE TABLE IF NOT EXISTS groups ("
    "  id TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  description TEXT NOT NULL DEFAULT '',"
    "  color TEXT NOT NULL DEFAULT '#6366f1',"
    "  work_dir TEXT NOT NULL DEFAULT '',"
    "  env_vars TEXT NOT NULL DEFAULT '',"
    "  sort_order INTEGER NOT NULL DEFAULT 0,"
    "  created_at DATETIME NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS sessions ("
    "  id TEXT PRIMARY KEY,"
    "  title TEXT NOT NULL DEFAULT '',"
    "  description TEXT NOT NULL DEFAULT '',"
    "  command TEXT NOT NULL,"
    "  work_dir TEXT NOT NULL DEFAULT '',"
    "  env_vars TEXT NOT NULL DEFAULT '',"
    "  group_id TEXT NOT NULL DEFAULT '',"
    "  status TEXT NOT NULL DEFAULT 'idle',"
    "  notes TEXT NOT NULL DEFAULT '',"
    "  pid INTEGER NOT NULL DEFAULT 0,"
    "  sort_order INTEGER NOT NULL DEFAULT 0,"
    "  created_at DATETIME NOT NULL,"
    "  updated_at DATETIME NOT NULL,"
    "  last_active DATETIME NOT NULL"
    ");"
    "CREATE INDEX IF NOT EXISTS sessions_group_id ON sessions(group_id);"
    "CREATE TABLE IF NOT EXISTS layouts ("
    "  id TEXT PRIMARY KEY,"
    "  name TEXT NOT NULL,"
    "  cols INTEGER NOT NULL DEFAULT 1,"
    "  rows INTEGER NOT NULL DEFAULT 2,"
    "  slots TEXT NOT NULL DEFAULT '{}',"
    "  template TEXT NOT NULL DEFAULT '',"
    "  sort_order INTEGER NOT NULL DEFAULT 0,"
    "  created_at DATETIME NOT NULL"
    ");"
    "CREATE TABLE IF NOT EXISTS session_stats ("
    "  session_id TEXT PRIMARY KEY,"
    "  bytes_written INTEGER NOT NULL DEFAULT 0,"
    "  bytes_read INTEGER NOT NULL DEFAULT 0,"
    "  uptime_seconds INTEGER NOT NULL DEFAULT 0"
    ");",
    // 2: the default group used to be called "All".
    "UPDATE groups SET name = 'General' WHERE name = 'All';",
    // 3
    "ALTER TABLE sessions ADD COLUMN pid_start INTEGER NOT NULL DEFAULT 0;",
    // 4
    "ALTER TABLE sessions ADD COLUMN snapshot TEXT NOT NULL DEFAULT '';",
    // 5
    "CREATE TABLE IF NOT EXISTS snippets ("
    "  id TEXT PRIMARY KEY,"
    "  title TEXT NOT NULL DEFAULT '',"
    "  description TEXT NOT NULL DEFAULT '',"
    "  instructions TEXT NOT NULL DEFAULT '',"
    "  sort_order INTEGER NOT NULL DEFAULT 0,"
    "  created_at DATETIME NOT NULL,"
    "  updated_at DATETIME NOT NULL"
    ");",
    // 6
    "ALTER TABLE sessions ADD COLUMN kind TEXT NOT NULL DEFAULT 'terminal';"
    "ALTER TABLE sessions ADD COLUMN url TEXT NOT NULL DEFAULT '';",
};

constexpr const char* kReorderSession = "UPDATE sessions SET sort_order = ?2 WHERE id = ?1";
constexpr const char* kDeleteStats = "DELETE FROM session_stats WHERE session_id = ?1";
constexpr const char* kDeleteSession = "DELETE FROM sessions WHERE id = ?1";
constexpr const char* kSetSessionProcess = "UPDATE sessions SET pid = ?2, pid_start = ?3 WHERE id = ?1";
constexpr const char* kClearSessionProcesses = "UPDATE sessions SET pid = 0, pid_start = 0";
constexpr const char* kSetSnapshot = "UPDATE sessions SET snapshot = ?2 WHERE id = ?1";
constexpr const char* kGetSnapshot = "SELECT snapshot FROM sessions WHERE id = ?1";
constexpr const char* kUngroupSessions = "UPDATE sessions SET group_id = '' WHERE group_id = ?1";
constexpr const char* kDeleteGroup = "DELETE FROM groups WHERE id = ?1";
constexpr const char* kCountGroups = "SELECT COUNT(*) FROM groups";
constexpr const char* kDeleteLayout = "DELETE FROM layouts WHERE id = ?1";
constexpr const char* kDeleteSnippet = "DELETE FROM snippets WHERE id = ?1";

constexpr const char* kUserVersion = "PRAGMA user_version";

// Marks an error as "this file cannot be used as our database", keeping its text.
base::Error unusable(const base::Error& err) {
  return base::Error::wrapping(err.text(), base::Error::of(ErrUnusableDatabase));
}

// SQLite's own message; for failures of the file system it adds the system's reason, so
// "unable to open database file" says why. (A full disk is SQLite's "database or disk is full",
// which says it all; SQLite keeps no system error for it.)
base::Error sqliteError(sqlite3* db, int rc) {
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int primary = rc & 0xff;
  if (db && (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR)) {
    if (int err = sqlite3_system_errno(db); err != 0) {
      base::Error cause = base::Error::fromErrno(err);
      return base::Error::wrapping(msg + ": " + cause.text(), std::move(cause));
    }
  }
  if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT) return unusable(base::Error(std::move(msg)));
  if (primary == SQLITE_IOERR) {
    // Without the system's reason, at least say what failed: "disk I/O error" alone does not.
    switch (rc) {
      case SQLITE_IOERR_WRITE: return base::Error(msg + " while writing the database (is the disk full?)");
      case SQLITE_IOERR_FSYNC:
      case SQLITE_IOERR_DIR_FSYNC: return base::Error(msg + " while flushing the database to disk");
      case SQLITE_IOERR_TRUNCATE: return base::Error(msg + " while truncating the database");
      case SQLITE_IOERR_READ:
      case SQLITE_IOERR_SHORT_READ: return base::Error(msg + " while reading the database");
      default: break;
    }
  }
  return base::Error(std::move(msg));
}

base::Error closedError() { return base::Error("store is closed"); }

// The stored form of a time: in the local zone, so that texts written under one zone offset sort
// in time order. The zero time stays in UTC, as do local offsets that are not whole minutes
// (historic local mean times), which the text cannot carry.
std::string dbTime(const base::Time& t) {
  base::Time out = t;
  out.offset = 0;
  out.zone = "UTC";
  if (!t.isZero()) {
    time_t tt = static_cast<time_t>(t.unixSec);
    struct tm tm;
    if (localtime_r(&tt, &tm) && tm.tm_gmtoff % 60 == 0) {
      out.offset = static_cast<int32_t>(tm.tm_gmtoff);
      out.zone = tm.tm_zone ? tm.tm_zone : "";
    }
  }
  return out.dbText();
}

}  // namespace

// One SQLite connection with its prepared statements. Used by one thread at a time.
class SQLiteStore::Conn {
 public:
  // A prepared statement, reset and unbound when it goes out of scope so the next user starts clean.
  class Stmt {
   public:
    Stmt(Conn& c, sqlite3_stmt* s) : c_(c), s_(s) {}
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    ~Stmt() {
      sqlite3_reset(s_);
      sqlite3_clear_bindings(s_);
    }

    Stmt& bind(int i, std::string_view text) {
      // A null pointer would bind SQL NULL; an empty view is the empty text.
      const char* p = text.data() ? text.data() : "";
      if (bindErr_ == SQLITE_OK) bindErr_ = sqlite3_bind_text64(s_, i, p, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return *this;
    }
    Stmt& bind(int i, int64_t v) {
      if (bindErr_ == SQLITE_OK) bindErr_ = sqlite3_bind_int64(s_, i, v);
      return *this;
    }
    Stmt& bind(int i, const base::Time& t) { return bind(i, std::string_view(dbTime(t))); }
    // Binds the values to ?1, ?2, ... in order, as every statement here numbers its parameters.
    template <class... V>
    Stmt& bindAll(const V&... values) {
      [[maybe_unused]] int i = 1;
      (bind(i++, values), ...);
      return *this;
    }

    // true when a row is ready, false when the statement is done.
    base::Result<bool> step() {
      if (bindErr_ != SQLITE_OK) return sqliteError(c_.db_, bindErr_);
      int rc = sqlite3_step(s_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      return sqliteError(c_.db_, rc);
    }
    // Runs a statement that returns no rows.
    base::Status run() {
      auto r = step();
      if (!r.ok()) return r.error();
      return base::Status::Ok();
    }

    std::string text(int col) const {
      const unsigned char* p = sqlite3_column_text(s_, col);
      if (!p) return {};
      return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(s_, col)));
    }
    int64_t int64(int col) const { return sqlite3_column_int64(s_, col); }
    base::Result<base::Time> time(int col) const { return base::Time::parseDB(text(col)); }

    // Reads the row's columns, from the first, into the fields in order. A stored time that does
    // not parse fails the row and leaves the fields after it unread.
    template <class... F>
    base::Status columns(F&... fields) const {
      int col = 0;
      base::Status st;
      auto one = [&](auto& field) {
        if (st.ok()) st = column(col, field);
        col++;
      };
      (one(fields), ...);
      return st;
    }

   private:
    base::Status column(int col, std::string& out) const {
      out = text(col);
      return base::Status::Ok();
    }
    base::Status column(int col, int64_t& out) const {
      out = int64(col);
      return base::Status::Ok();
    }
    base::Status column(int col, base::Time& out) const {
      auto t = time(col);
      if (!t.ok()) return t.error();
      out = std::move(t.value());
      return base::Status::Ok();
    }

    Conn& c_;
    sqlite3_stmt* s_;
    int bindErr_ = SQLITE_OK;
  };

  static base::Result<std::unique_ptr<Conn>> open(const std::string& path, bool reader) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      base::Error err = sqliteError(db, rc);
      sqlite3_close(db);
      return err;
    }
    sqlite3_extended_result_codes(db, 1);
    std::unique_ptr<Conn> c(new Conn(db));
    // The busy timeout comes first so that switching a new file to the write-ahead log waits for
    // a competing connection instead of failing.
    if (auto st = c->exec("PRAGMA busy_timeout = 5000"); !st.ok()) return st.error();
    if (reader) {
      if (auto st = c->configure(); !st.ok()) return st.error();
      if (auto st = c->exec("PRAGMA query_only = ON"); !st.ok()) return st.error();
    }
    return c;
  }

  // The remaining connection settings. Switching to the write-ahead log writes to the file, so
  // the writer does this only once it knows the file is one of ours (see NewSQLite).
  base::Status configure() {
    for (const char* setting : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"}) {
      if (auto st = exec(setting); !st.ok()) return st;
    }
    return base::Status::Ok();
  }

  ~Conn() { (void)close(); }

  base::Status close() {
    if (!db_) return base::Status::Ok();
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    stmts_.clear();
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) {
      base::Error err = sqliteError(db_, rc);
      sqlite3_close_v2(db_);
      db_ = nullptr;
      return err;
    }
    db_ = nullptr;
    return base::Status::Ok();
  }

  // Runs SQL text that may hold several statements.
  base::Status exec(const char* sql) {
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return sqliteError(db_, rc);
    return base::Status::Ok();
  }

  // `sql` must outlive the connection: statements are cached by their text.
  base::Result<std::unique_ptr<Stmt>> prepare(const char* sql) {
    auto it = stmts_.find(sql);
    if (it == stmts_.end()) {
      sqlite3_stmt* s = nullptr;
      int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
      if (rc != SQLITE_OK) return sqliteError(db_, rc);
      it = stmts_.emplace(sql, s).first;
    }
    return std::make_unique<Stmt>(*this, it->second);
  }

  // Runs fn inside a write transaction, committing on success and rolling back on any failure.
  // IMMEDIATE takes the write lock up front, so the busy timeout applies to it.
  template <class Fn>
  base::Status transaction(Fn&& fn) {
    if (auto st = exec("BEGIN IMMEDIATE"); !st.ok()) return st;
    base::Status st = fn();
    if (st.ok()) st = exec("COMMIT");
    if (!st.ok() && !sqlite3_get_autocommit(db_)) (void)exec("ROLLBACK");
    return st;
  }

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  std::unordered_map<std::string_view, sqlite3_stmt*> stmts_;
};

namespace {

using Conn = SQLiteStore::Conn;
using Stmt = SQLiteStore::Conn::Stmt;

// The one integer a query answers, or 0 when it answers no row.
base::Result<int64_t> queryInt(Conn& c, const char* sql) {
  auto stmt = c.prepare(sql);
  if (!stmt.ok()) return stmt.error();
  auto row = (*stmt)->step();
  if (!row.ok()) return row.error();
  return *row ? (*stmt)->int64(0) : 0;
}

// Refuses a file whose schema this build cannot handle; reads nothing but the header.
base::Status checkVersion(int64_t version) {
  const int64_t known = static_cast<int64_t>(migrations.size());
  if (version > known) {
    return unusable(base::Error("database is at version " + std::to_string(version) + " but this build only knows " +
                                std::to_string(known) + ": it was written by a newer version of Tolvane"));
  }
  if (version < 0) {
    // No version of the program writes this; leave such a file alone rather than guess.
    return unusable(
        base::Error("database is at version " + std::to_string(version) + ", which no version of Tolvane writes"));
  }
  return base::Status::Ok();
}

base::Status migrate(Conn& c, int64_t version) {
  if (auto st = checkVersion(version); !st.ok()) return st;
  const int64_t known = static_cast<int64_t>(migrations.size());
  for (int64_t i = version; i < known; i++) {
    const int64_t n = i + 1;
    // The version step must be in the same transaction as its script, so a failure between
    // scripts leaves the database at the last version that was fully applied.
    base::Status st = c.transaction([&]() -> base::Status {
      if (auto s = c.exec(migrations[i]); !s.ok()) {
        return base::Error::wrap("migration " + std::to_string(n), s.error());
      }
      // A pragma takes no parameters; n is the script's own number.
      return c.exec(("PRAGMA user_version = " + std::to_string(n)).c_str());
    });
    if (!st.ok()) return st;
  }
  return base::Status::Ok();
}

template <class T>
using Reader = base::Result<T> (*)(const Stmt&);

// One column of a table and the field of its record that holds it.
template <class R, class F>
struct Column {
  std::string_view name;
  F R::*field;
};

// A table's columns, each with its record field, in one list: the column lists of the table's
// statements, the values they bind and the fields a row is read into all come from it. The first
// column is the key; an update sets every other column but created_at, which never changes, and a
// list is in sort_order, then created_at.
template <class R, class... F>
class Table {
 public:
  using Record = R;

  Table(std::string_view name, Column<R, F>... columns) : columns_(columns...) {
    const std::string table(name);
    const std::string key(keyName());
    std::string names, params, refresh;
    int i = 0;
    forEach([&](std::string_view column) {
      ++i;
      names += (i > 1 ? ", " : "") + std::string(column);
      params += (i > 1 ? ", ?" : "?") + std::to_string(i);
      if (column != key) {
        refresh += (refresh.empty() ? "" : ", ") + std::string(column) + " = excluded." + std::string(column);
      }
    });
    insert = "INSERT INTO " + table + " (" + names + ") VALUES (" + params + ")";
    get = "SELECT " + names + " FROM " + table + " WHERE " + key + " = ?1";
    list = "SELECT " + names + " FROM " + table + " ORDER BY sort_order, created_at";
    int n = 1;
    std::string sets;
    forEach([&](std::string_view column) {
      if (column == keyName() || column == "created_at") return;
      sets += (sets.empty() ? "" : ", ") + std::string(column) + " = ?" + std::to_string(++n);
    });
    update = "UPDATE " + table + " SET " + sets + " WHERE " + key + " = ?1";
    upsert = insert + " ON CONFLICT(" + key + ") DO UPDATE SET " + refresh;
  }

  // Binds every field of `r` to ?1, ?2, ... in column order.
  Stmt& bind(Stmt& s, const R& r) const {
    return std::apply([&](const auto&... c) -> Stmt& { return s.bindAll(r.*(c.field)...); }, columns_);
  }
  // Binds `r` for `update`: the key to ?1, then the columns it sets, in order.
  Stmt& bindUpdate(Stmt& s, const R& r) const {
    int i = 0;
    std::apply([&](const auto&... c) { (bindFor(s, i, c.name, r.*(c.field)), ...); }, columns_);
    return s;
  }
  // The row's columns into a new record.
  base::Result<R> read(const Stmt& s) const {
    R r;
    auto st = std::apply([&](const auto&... c) { return s.columns(r.*(c.field)...); }, columns_);
    if (!st.ok()) return st.error();
    return r;
  }

  // The statements' texts, which live as long as the program (statements are cached by them).
  std::string insert, get, list, update, upsert;

 private:
  std::string_view keyName() const { return std::get<0>(columns_).name; }
  template <class V>
  static void bindFor(Stmt& s, int& i, std::string_view column, const V& value) {
    if (column != "created_at") s.bind(++i, value);
  }
  template <class Fn>
  void forEach(Fn&& fn) const {
    std::apply([&](const auto&... c) { (fn(c.name), ...); }, columns_);
  }

  std::tuple<Column<R, F>...> columns_;
};

const Table sessionsTable("sessions", Column{"id", &Session::ID}, Column{"title", &Session::Title},
                          Column{"description", &Session::Description}, Column{"command", &Session::Command},
                          Column{"work_dir", &Session::WorkDir}, Column{"env_vars", &Session::EnvVars},
                          Column{"group_id", &Session::GroupID}, Column{"kind", &Session::Kind},
                          Column{"url", &Session::URL}, Column{"status", &Session::Status}, Column{"notes", &Session::Notes},
                          Column{"pid", &Session::PID}, Column{"pid_start", &Session::PIDStart},
                          Column{"sort_order", &Session::SortOrder}, Column{"created_at", &Session::CreatedAt},
                          Column{"updated_at", &Session::UpdatedAt}, Column{"last_active", &Session::LastActive});
const Table groupsTable("groups", Column{"id", &Group::ID}, Column{"name", &Group::Name},
                        Column{"description", &Group::Description}, Column{"color", &Group::Color},
                        Column{"work_dir", &Group::WorkDir}, Column{"env_vars", &Group::EnvVars},
                        Column{"sort_order", &Group::SortOrder}, Column{"created_at", &Group::CreatedAt});
const Table layoutsTable("layouts", Column{"id", &Layout::ID}, Column{"name", &Layout::Name}, Column{"cols", &Layout::Cols},
                         Column{"rows", &Layout::Rows}, Column{"slots", &Layout::Slots},
                         Column{"template", &Layout::Template}, Column{"sort_order", &Layout::SortOrder},
                         Column{"created_at", &Layout::CreatedAt});
const Table snippetsTable("snippets", Column{"id", &Snippet::ID}, Column{"title", &Snippet::Title},
                          Column{"description", &Snippet::Description}, Column{"instructions", &Snippet::Instructions},
                          Column{"sort_order", &Snippet::SortOrder}, Column{"created_at", &Snippet::CreatedAt},
                          Column{"updated_at", &Snippet::UpdatedAt});
const Table statsTable("session_stats", Column{"session_id", &SessionStats::SessionID},
                       Column{"bytes_written", &SessionStats::BytesWritten}, Column{"bytes_read", &SessionStats::BytesRead},
                       Column{"uptime_seconds", &SessionStats::UptimeSeconds});

// A row of the table as its record: a Reader for getOne and listAll.
template <const auto& table>
auto readRow(const Stmt& s) {
  return table.read(s);
}

base::Result<std::string> readSnapshot(const Stmt& s) { return s.text(0); }

// The one row with the given id, or ErrNotFound.
template <class T>
base::Result<T> getOne(Conn& c, const char* sql, std::string_view id, Reader<T> read) {
  auto stmt = c.prepare(sql);
  if (!stmt.ok()) return stmt.error();
  auto row = (*stmt)->bind(1, id).step();
  if (!row.ok()) return row.error();
  if (!*row) return base::Error::of(ErrNotFound);
  return read(**stmt);
}

using SkipFn = std::function<void(const char* what, const std::string& id, const base::Error& why)>;

// Every row that can be read. One damaged row (a time that does not parse) must not hide all the
// others, so it is left out and reported to `skip`; its id is always the first column.
template <class T>
base::Result<std::vector<T>> listAll(Conn& c, const char* sql, const char* what, Reader<T> read, const SkipFn& skip) {
  auto stmt = c.prepare(sql);
  if (!stmt.ok()) return stmt.error();
  std::vector<T> out;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    auto rec = read(**stmt);
    if (!rec.ok()) {
      skip(what, (*stmt)->text(0), rec.error());
      continue;
    }
    out.push_back(std::move(rec.value()));
  }
  return out;
}

// Prepares sql, binds the values to its parameters and runs it.
template <class... V>
base::Status runStmt(Conn& c, const char* sql, const V&... values) {
  auto stmt = c.prepare(sql);
  if (!stmt.ok()) return stmt.error();
  return (*stmt)->bindAll(values...).run();
}

// The row of `table` with the key `id`, or ErrNotFound.
template <const auto& table>
auto getRow(Conn& c, std::string_view id) {
  using R = typename std::remove_cvref_t<decltype(table)>::Record;
  return getOne<R>(c, table.get.c_str(), id, readRow<table>);
}

// Every row of `table` that can be read, in its list order; see listAll.
template <const auto& table>
auto listRows(Conn& c, const char* what, const SkipFn& skip) {
  using R = typename std::remove_cvref_t<decltype(table)>::Record;
  return listAll<R>(c, table.list.c_str(), what, readRow<table>, skip);
}

// Writes `r` as a new row of `t` (or, for a table with upsert, over the row with its key).
template <class T, class R>
base::Status insertRow(Conn& c, const T& t, const std::string& sql, const R& r) {
  auto stmt = c.prepare(sql.c_str());
  if (!stmt.ok()) return stmt.error();
  return t.bind(**stmt, r).run();
}

// Writes `r` over the row of `t` with its key.
template <class T, class R>
base::Status updateRow(Conn& c, const T& t, const R& r) {
  auto stmt = c.prepare(t.update.c_str());
  if (!stmt.ok()) return stmt.error();
  return t.bindUpdate(**stmt, r).run();
}

}  // namespace

namespace {

// The database holds the user's sessions, notes and environments: it is the owner's alone, and
// so are its write-ahead log and shared-memory files, which SQLite creates with the database
// file's own mode. A missing database file is made here, 0600 from the start (SQLite would make
// it 0644 under the usual umask). Failures are left to SQLite's own open to report.
void createPrivate(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
}

// Narrows a database an older version left readable to others, with its log files; only once the
// file has proved to be a database of ours, so a foreign file keeps even its mode.
void restrictToOwner(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    int f = ::open((path + suffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (f < 0) continue;
    (void)::fchmod(f, 0600);
    ::close(f);
  }
}

}  // namespace

base::Result<std::unique_ptr<SQLiteStore>> NewSQLite(const std::string& path) {
  createPrivate(path);
  // The writer opens first and alone: it switches a new file to the write-ahead log and migrates
  // before any reader connection exists.
  auto writer = Conn::open(path, false);
  if (!writer.ok()) return base::Error::wrap("open sqlite", writer.error());
  // Nothing is written to a file until it has proved to be a database of a version this build
  // knows: a foreign or newer file stays exactly as it was.
  auto version = queryInt(**writer, kUserVersion);
  if (!version.ok()) {
    (void)(*writer)->close();
    return base::Error::wrap("open sqlite", version.error());
  }
  if (auto st = checkVersion(*version); !st.ok()) {
    (void)(*writer)->close();
    return base::Error::wrap("migrate", st.error());
  }
  restrictToOwner(path);
  if (auto st = (*writer)->configure(); !st.ok()) {
    (void)(*writer)->close();
    return base::Error::wrap("open sqlite", st.error());
  }
  if (auto st = migrate(**writer, *version); !st.ok()) {
    (void)(*writer)->close();
    return base::Error::wrap("migrate", st.error());
  }
  std::unique_ptr<SQLiteStore> s(new SQLiteStore(path, std::move(writer.value())));
  if (auto st = s->seed(); !st.ok()) {
    (void)s->Close();
    return base::Error::wrap("seed", st.error());
  }
  return s;
}

SQLiteStore::SQLiteStore(std::string path, std::unique_ptr<Conn> writer)
    : path_(std::move(path)), writer_(std::move(writer)) {
  // Lists are read every few seconds while a client polls: each damaged row is logged once.
  skipped_ = [this](const char* what, const std::string& id, const base::Error& why) {
    {
      std::lock_guard lock(skippedMu_);
      if (!skippedLogged_.insert(std::string(what) + " " + id + ": " + why.text()).second) return;
    }
    base::logf("store: skipping %s %s, which cannot be read: %s", what, base::quote(id).c_str(), why.text().c_str());
  };
}

SQLiteStore::~SQLiteStore() { (void)Close(); }

template <class Fn>
auto SQLiteStore::withWriter(Fn&& fn) -> decltype(fn(std::declval<Conn&>())) {
  std::lock_guard lock(writeMu_);
  if (!writer_) return closedError();
  return fn(*writer_);
}

template <class Fn>
auto SQLiteStore::withReader(Fn&& fn) -> decltype(fn(std::declval<Conn&>())) {
  std::unique_ptr<Conn> c;
  {
    std::unique_lock lock(poolMu_);
    poolCv_.wait(lock, [&] { return closed_ || !idle_.empty() || readers_ < kMaxReaders; });
    if (closed_) return closedError();
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      readers_++;
    }
  }
  if (!c) {
    auto opened = Conn::open(path_, true);
    if (!opened.ok()) {
      std::lock_guard lock(poolMu_);
      readers_--;
      poolCv_.notify_all();
      return opened.error();
    }
    c = std::move(opened.value());
  }
  auto result = fn(*c);
  {
    std::lock_guard lock(poolMu_);
    idle_.push_back(std::move(c));
  }
  poolCv_.notify_all();
  return result;
}

base::Status SQLiteStore::Close() {
  base::Status result;
  {
    std::lock_guard lock(writeMu_);
    if (writer_) {
      result = writer_->close();
      writer_.reset();
    }
  }
  std::vector<std::unique_ptr<Conn>> conns;
  {
    std::unique_lock lock(poolMu_);
    closed_ = true;
    poolCv_.notify_all();
    // Readers in use come back when their operation ends.
    poolCv_.wait(lock, [&] { return idle_.size() == readers_; });
    conns = std::move(idle_);
    idle_.clear();
    readers_ = 0;
  }
  for (auto& c : conns) {
    if (auto st = c->close(); !st.ok() && result.ok()) result = st;
  }
  return result;
}

base::Status SQLiteStore::seed() {
  auto count = withWriter([](Conn& c) { return queryInt(c, kCountGroups); });
  if (!count.ok()) return count.error();
  if (*count > 0) return base::Status::Ok();
  Group g;
  g.ID = base::newUUID();
  g.Name = "General";
  g.Color = "#7ada8c";
  g.CreatedAt = base::Time::now();
  return CreateGroup(g);
}

// Sessions

base::Status SQLiteStore::CreateSession(const Session& s) {
  return withWriter([&](Conn& c) { return insertRow(c, sessionsTable, sessionsTable.insert, s); });
}

base::Result<Session> SQLiteStore::GetSession(std::string_view id) {
  return withReader([&](Conn& c) { return getRow<sessionsTable>(c, id); });
}

base::Result<std::vector<Session>> SQLiteStore::ListSessions() {
  return withReader([&](Conn& c) { return listRows<sessionsTable>(c, "session", skipped_); });
}

base::Status SQLiteStore::UpdateSession(Session& s) {
  s.UpdatedAt = base::Time::now();
  return withWriter([&](Conn& c) { return updateRow(c, sessionsTable, s); });
}

base::Status SQLiteStore::ReorderSessions(const std::vector<std::string>& ids) {
  return withWriter([&](Conn& c) {
    return c.transaction([&]() -> base::Status {
      for (size_t i = 0; i < ids.size(); i++) {
        auto st = runStmt(c, kReorderSession, ids[i], static_cast<int64_t>(i));
        if (!st.ok()) return st;
      }
      return base::Status::Ok();
    });
  });
}

base::Status SQLiteStore::DeleteSession(std::string_view id) {
  return withWriter([&](Conn& c) {
    return c.transaction([&]() -> base::Status {
      if (auto st = runStmt(c, kDeleteStats, id); !st.ok()) return st;
      return runStmt(c, kDeleteSession, id);
    });
  });
}

base::Status SQLiteStore::SetSessionProcess(std::string_view id, int64_t pid, int64_t start) {
  return withWriter([&](Conn& c) { return runStmt(c, kSetSessionProcess, id, pid, start); });
}

base::Status SQLiteStore::ClearAllSessionProcesses() {
  return withWriter([&](Conn& c) { return runStmt(c, kClearSessionProcesses); });
}

base::Status SQLiteStore::SetSessionSnapshot(std::string_view id, std::string_view screen) {
  return withWriter([&](Conn& c) { return runStmt(c, kSetSnapshot, id, screen); });
}

base::Result<std::string> SQLiteStore::GetSessionSnapshot(std::string_view id) {
  return withReader([&](Conn& c) { return getOne<std::string>(c, kGetSnapshot, id, readSnapshot); });
}

// Groups

base::Status SQLiteStore::CreateGroup(const Group& g) {
  return withWriter([&](Conn& c) { return insertRow(c, groupsTable, groupsTable.insert, g); });
}

base::Result<Group> SQLiteStore::GetGroup(std::string_view id) {
  return withReader([&](Conn& c) { return getRow<groupsTable>(c, id); });
}

base::Result<std::vector<Group>> SQLiteStore::ListGroups() {
  return withReader([&](Conn& c) { return listRows<groupsTable>(c, "group", skipped_); });
}

base::Status SQLiteStore::UpdateGroup(const Group& g) {
  return withWriter([&](Conn& c) { return updateRow(c, groupsTable, g); });
}

base::Status SQLiteStore::DeleteGroup(std::string_view id) {
  return withWriter([&](Conn& c) {
    return c.transaction([&]() -> base::Status {
      if (auto st = runStmt(c, kUngroupSessions, id); !st.ok()) return st;
      return runStmt(c, kDeleteGroup, id);
    });
  });
}

// Layouts

base::Status SQLiteStore::CreateLayout(const Layout& l) {
  return withWriter([&](Conn& c) { return insertRow(c, layoutsTable, layoutsTable.insert, l); });
}

base::Result<Layout> SQLiteStore::GetLayout(std::string_view id) {
  return withReader([&](Conn& c) { return getRow<layoutsTable>(c, id); });
}

base::Result<std::vector<Layout>> SQLiteStore::ListLayouts() {
  return withReader([&](Conn& c) { return listRows<layoutsTable>(c, "layout", skipped_); });
}

base::Status SQLiteStore::UpdateLayout(const Layout& l) {
  return withWriter([&](Conn& c) { return updateRow(c, layoutsTable, l); });
}

base::Status SQLiteStore::DeleteLayout(std::string_view id) {
  return withWriter([&](Conn& c) { return runStmt(c, kDeleteLayout, id); });
}

// Snippets

base::Status SQLiteStore::CreateSnippet(const Snippet& sn) {
  return withWriter([&](Conn& c) { return insertRow(c, snippetsTable, snippetsTable.insert, sn); });
}

base::Result<Snippet> SQLiteStore::GetSnippet(std::string_view id) {
  return withReader([&](Conn& c) { return getRow<snippetsTable>(c, id); });
}

base::Result<std::vector<Snippet>> SQLiteStore::ListSnippets() {
  return withReader([&](Conn& c) { return listRows<snippetsTable>(c, "snippet", skipped_); });
}

base::Status SQLiteStore::UpdateSnippet(const Snippet& sn) {
  return withWriter([&](Conn& c) { return updateRow(c, snippetsTable, sn); });
}

base::Status SQLiteStore::DeleteSnippet(std::string_view id) {
  return withWriter([&](Conn& c) { return runStmt(c, kDeleteSnippet, id); });
}

// Statistics

base::Result<SessionStats> SQLiteStore::GetStats(std::string_view sessionID) {
  return withReader([&](Conn& c) { return getRow<statsTable>(c, sessionID); });
}

base::Status SQLiteStore::UpsertStats(const SessionStats& st) {
  return withWriter([&](Conn& c) { return insertRow(c, statsTable, statsTable.upsert, st); });
}

}  // namespace tolvane::store
