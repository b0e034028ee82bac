// Opening databases: a new file, reopening, old schema versions, newer and damaged databases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/time.h"
#include "store/sqlite.h"
#include "store/store_testing.h"

using namespace tolvane;
using namespace tolvane::store;
using store::testing::RawDB;
using store::testing::TempDir;

namespace {

// The schema as the first released version wrote it; databases in the field look like this.
const char* kVersion1Schema = R"sql(
CREATE TABLE groups (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '#6366f1', work_dir TEXT NOT NULL DEFAULT '', env_vars TEXT NOT NULL DEFAULT '',
  sort_order INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', description TEXT NOT NULL DEFAULT '',
  command TEXT NOT NULL, work_dir TEXT NOT NULL DEFAULT '', env_vars TEXT NOT NULL DEFAULT '',
  group_id TEXT NOT NULL DEFAULT '', status TEXT NOT NULL DEFAULT 'idle', notes TEXT NOT NULL DEFAULT '',
  pid INTEGER NOT NULL DEFAULT 0, sort_order INTEGER NOT NULL DEFAULT 0, created_at DATETIME NOT NULL,
  updated_at DATETIME NOT NULL, last_active DATETIME NOT NULL);
CREATE INDEX sessions_group_id ON sessions(group_id);
CREATE TABLE layouts (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, cols INTEGER NOT NULL DEFAULT 1, rows INTEGER NOT NULL DEFAULT 2,
  slots TEXT NOT NULL DEFAULT '{}', template TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL);
CREATE TABLE session_stats (
  session_id TEXT PRIMARY KEY, bytes_written INTEGER NOT NULL DEFAULT 0, bytes_read INTEGER NOT NULL DEFAULT 0,
  uptime_seconds INTEGER NOT NULL DEFAULT 0);
INSERT INTO groups (id, name, color, created_at)
  VALUES ('0b6f2c8e-1111-4a4a-8a8a-000000000001', 'All', '#7ada8c', '2024-01-02 03:04:05 +0000 UTC');
INSERT INTO sessions (id, title, command, group_id, pid, created_at, updated_at, last_active)
  VALUES ('5e55e55e-2222-4b4b-9b9b-000000000002', 'old', 'bash', '0b6f2c8e-1111-4a4a-8a8a-000000000001', 42,
          '2024-01-02 03:04:05.25 +0000 UTC', '2024-01-02 03:04:06 +0000 UTC',
          '2024-01-02 03:04:07 +0000 UTC m=+12.345678901');
PRAGMA user_version = 1;
)sql";

// Reads in binary so the bytes come back unchanged. A file that can't be opened gives an empty
// string rather than an error, so a comparison is only meaningful when the expected content isn't
// empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names come back sorted, so expected lists must be alphabetical. Tables that SQLite itself
// keeps in sqlite_master would be listed too.
std::vector<std::string> tables(RawDB& db) {
  return db.column("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
}

// Index 1 of a table_info row is the column's name, counting from 0. Rows follow the table's
// column order, and since ALTER TABLE ADD COLUMN appends, expected lists must keep added columns
// last, in the order they were added. An unknown table gives an empty list, not a failure.
std::vector<std::string> columns(RawDB& db, const std::string& table) {
  return db.column("PRAGMA table_info(" + table + ")", 1);
}

}  // namespace

TEST(Open, NewFileGetsFullSchemaAndOneGeneralGroup) {
  TempDir dir;
  const std::string path = dir.file("tolvane.db");
  // Taken before opening, so the seeded group can't be older. The check below compares whole
  // seconds with >=, because seeding normally falls within the same second.
  base::Time before = base::Time::now();
  auto s = NewSQLite(path);
  ASSERT_TRUE(s.ok()) << s.error().text();

  auto groups = (*s)->ListGroups();
  ASSERT_TRUE(groups.ok()) << groups.error().text();
  ASSERT_EQ(groups->size(), 1u);
  const Group& g = (*groups)[0];
  EXPECT_EQ(g.Name, "General");
  EXPECT_EQ(g.Color, "#7ada8c");
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens. The id is new
  // for each database, so only its length can be checked.
  EXPECT_EQ(g.ID.size(), 36u);
  EXPECT_EQ(g.Description, "");
  EXPECT_EQ(g.WorkDir, "");
  EXPECT_EQ(g.EnvVars, "");
  EXPECT_EQ(g.SortOrder, 0);
  EXPECT_GE(g.CreatedAt.unixSec, before.unixSec);

  // A second, independent connection reads what is really in the file while the store is still
  // open. Write-ahead mode is recorded in the database file, so this connection reports it too.
  RawDB db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 6);
  EXPECT_EQ(db.text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(tables(db), (std::vector<std::string>{"groups", "layouts", "session_stats", "sessions", "snippets"}));
  // The first 14 columns are those of the version 1 table; pid_start, snapshot, kind and url come
  // after last_active. A new file thus has the same column order as a migrated one.
  EXPECT_EQ(columns(db, "sessions"),
            (std::vector<std::string>{"id", "title", "description", "command", "work_dir", "env_vars", "group_id", "status",
                                      "notes", "pid", "sort_order", "created_at", "updated_at", "last_active", "pid_start",
                                      "snapshot", "kind", "url"}));
  EXPECT_EQ(columns(db, "groups"), (std::vector<std::string>{"id", "name", "description", "color", "work_dir", "env_vars",
                                                             "sort_order", "created_at"}));
  EXPECT_EQ(columns(db, "layouts"),
            (std::vector<std::string>{"id", "name", "cols", "rows", "slots", "template", "sort_order", "created_at"}));
  EXPECT_EQ(columns(db, "snippets"), (std::vector<std::string>{"id", "title", "description", "instructions", "sort_order",
                                                               "created_at", "updated_at"}));
  EXPECT_EQ(columns(db, "session_stats"),
            (std::vector<std::string>{"session_id", "bytes_written", "bytes_read", "uptime_seconds"}));
  // The TEXT primary key has an automatic index whose sql is NULL. Filtering on that leaves just
  // the index the schema creates by name.
  EXPECT_EQ(db.text("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'sessions' "
                    "AND sql IS NOT NULL"),
            "sessions_group_id");
  // Column defaults that callers rely on when a row is inserted without them.
  db.exec("INSERT INTO sessions (id, command, created_at, updated_at, last_active) VALUES ('x', 'sh', '', '', '')");
  // In SQL, joining NULL with || makes the whole result NULL, so this one string also proves that
  // none of the five defaults is NULL. The three bars in a row enclose the empty url and the empty
  // snapshot.
  EXPECT_EQ(db.text("SELECT status || '|' || kind || '|' || url || '|' || snapshot || '|' || pid_start "
                    "FROM sessions WHERE id = 'x'"),
            "idle|terminal|||0");
  db.exec("INSERT INTO layouts (id, name, created_at) VALUES ('l', 'n', '')");
  EXPECT_EQ(db.text("SELECT cols || '|' || rows || '|' || slots FROM layouts"), "1|2|{}");
}

TEST(Open, WaitsForAnotherWriter) {
  TempDir dir;
  auto s = NewSQLite(dir.file("t.db"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Another connection holds the write lock for a moment: the busy timeout makes the store wait
  // for it instead of failing with "database is locked".
  RawDB other(dir.file("t.db"));
  // IMMEDIATE takes the write lock at once. A plain BEGIN would take no lock until its first
  // write, and the store would never have to wait.
  other.exec("BEGIN IMMEDIATE");
  // From here until the join, `other` belongs to this thread. The code in between must not use it,
  // nor return early, since destroying a thread that is still joinable ends the process.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    other.exec("COMMIT");
  });
  Group g;
  g.ID = "waits";
  g.Name = "n";
  g.CreatedAt = base::Time::now();
  // Called while the lock is held, so it can succeed only by waiting out the rest of the 300 ms.
  auto st = (*s)->CreateGroup(g);
  release.join();
  EXPECT_TRUE(st.ok()) << st.error().text();
}

TEST(Open, ReopeningChangesNothing) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  std::string id;
  {
    auto s = NewSQLite(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    id = (*s)->ListGroups()->at(0).ID;
    // Closing first makes the second open start from the file alone, with no connection of the
    // first store left.
    ASSERT_TRUE((*s)->Close().ok());
  }
  auto s = NewSQLite(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto groups = (*s)->ListGroups();
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  // The same id shows that the original row survived. One group named General would not prove
  // that, because a reseeded group looks the same apart from its id.
  EXPECT_EQ((*groups)[0].ID, id);
  RawDB db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 6);
}

TEST(Open, MigratesVersion1Database) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    RawDB db(path);
    db.exec(kVersion1Schema);
  }
  auto s = NewSQLite(path);
  ASSERT_TRUE(s.ok()) << s.error().text();

  auto groups = (*s)->ListGroups();
  ASSERT_TRUE(groups.ok()) << groups.error().text();
  ASSERT_EQ(groups->size(), 1u) << "an existing group means no seed";
  EXPECT_EQ((*groups)[0].ID, "0b6f2c8e-1111-4a4a-8a8a-000000000001");
  // The version 1 data calls this group 'All'; migrating renames it and keeps its id.
  EXPECT_EQ((*groups)[0].Name, "General");

  auto sess = (*s)->GetSession("5e55e55e-2222-4b4b-9b9b-000000000002");
  ASSERT_TRUE(sess.ok()) << sess.error().text();
  EXPECT_EQ(sess->Kind, "terminal");
  EXPECT_EQ(sess->URL, "");
  // The stored pid is carried over, while the start time, which version 1 had no column for, gets
  // the default 0.
  EXPECT_EQ(sess->PID, 42);
  EXPECT_EQ(sess->PIDStart, 0);
  EXPECT_EQ(sess->Status, "idle");
  // The stored text is '2024-01-02 03:04:05.25 +0000 UTC'; the fraction of a second must survive
  // the parsing.
  EXPECT_EQ(sess->CreatedAt.rfc3339(), "2024-01-02T03:04:05.25Z");
  EXPECT_EQ(sess->LastActive.rfc3339(), "2024-01-02T03:04:07Z") << "the trailing m= field is ignored";
  auto snap = (*s)->GetSessionSnapshot(sess->ID);
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(*snap, "");
  auto snippets = (*s)->ListSnippets();
  ASSERT_TRUE(snippets.ok()) << snippets.error().text();
  EXPECT_TRUE(snippets->empty());

  RawDB db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 6);
  EXPECT_EQ(db.text("SELECT pid_start || '|' || snapshot || '|' || kind || '|' || url FROM sessions"), "0||terminal|");
}

TEST(Open, RefusesNewerDatabaseUntouched) {
  TempDir dir;
  const std::string path = dir.file("new.db");
  {
    RawDB db(path);
    // Version 7 is just one above the newest known, which pins the boundary. The lone table lets
    // the end of the test show that no schema was added.
    db.exec("CREATE TABLE future (x TEXT); PRAGMA user_version = 7;");
  }
  // Read only after the raw connection is gone, so that its closing can't account for a difference
  // later.
  const std::string before = readFile(path);
  auto s = NewSQLite(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            "migrate: database is at version 7 but this build only knows 6: it was written by a newer version of "
            "Tolvane");
  EXPECT_TRUE(s.error().is(ErrUnusableDatabase));
  EXPECT_EQ(readFile(path), before) << "not one byte written (not even the switch to the write-ahead log)";
  RawDB db(path);
  EXPECT_EQ(db.integer("PRAGMA user_version"), 7);
  EXPECT_EQ(tables(db), std::vector<std::string>{"future"});
}

TEST(Open, RefusesNegativeVersionUntouched) {
  TempDir dir;
  const std::string path = dir.file("odd.db");
  {
    RawDB db(path);
    // A check for versions above 6 alone would let -1 through, so negative versions need a refusal
    // of their own. The absence of tables afterwards shows that no script ran.
    db.exec("PRAGMA user_version = -1;");
  }
  auto s = NewSQLite(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "migrate: database is at version -1, which no version of Tolvane writes");
  RawDB db(path);
  EXPECT_TRUE(tables(db).empty());
}

TEST(Open, FailingScriptKeepsEarlierScriptsAndVersion) {
  TempDir dir;
  const std::string path = dir.file("bad.db");
  {
    RawDB db(path);
    db.exec(kVersion1Schema);
    // Script 4 adds this column; finding it already there makes that script fail.
    db.exec("ALTER TABLE sessions ADD COLUMN snapshot TEXT NOT NULL DEFAULT 'kept'");
  }
  auto s = NewSQLite(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "migrate: migration 4: duplicate column name: snapshot");

  RawDB db(path);
  // Starting at version 1, scripts 2 and 3 succeed and 4 fails. The version must stand at 3, so
  // that it names the last script applied and not the starting point or the goal.
  EXPECT_EQ(db.integer("PRAGMA user_version"), 3);
  EXPECT_EQ(db.text("SELECT name FROM groups"), "General") << "script 2 stays applied";
  // 14 columns from version 1, plus the snapshot column added by hand, plus pid_start from script
  // 3, make 16. A full migration would have 18.
  EXPECT_EQ(columns(db, "sessions").size(), 16u) << "script 3 stays applied, script 5 and 6 never ran";
  EXPECT_EQ(tables(db), (std::vector<std::string>{"groups", "layouts", "session_stats", "sessions"}));
}

// Seeding depends on whether any group exists at opening, not on whether the file is new. An
// emptied database therefore gets a fresh General group, with a new id.
TEST(Open, SeedsNewGeneralAfterAllGroupsWereDeleted) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  std::string first;
  {
    auto s = NewSQLite(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    first = (*s)->ListGroups()->at(0).ID;
    ASSERT_TRUE((*s)->DeleteGroup(first).ok());
    EXPECT_TRUE((*s)->ListGroups()->empty());
  }
  auto s = NewSQLite(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  auto groups = (*s)->ListGroups();
  ASSERT_TRUE(groups.ok());
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Name, "General");
  EXPECT_EQ((*groups)[0].Color, "#7ada8c");
  EXPECT_NE((*groups)[0].ID, first);
}

TEST(Open, UnopenablePathsFailWithOpenError) {
  TempDir dir;
  {
    std::ofstream f(dir.file("plain-file"));
    f << "x";
  }
  // In the first path the parent directory doesn't exist; in the second the parent is a regular
  // file. The system's reasons differ, so only the common start of the message is compared, and
  // the errno just has to be set.
  for (const std::string& path : {dir.file("missing-dir/t.db"), dir.file("plain-file/t.db")}) {
    auto s = NewSQLite(path);
    ASSERT_FALSE(s.ok()) << path;
    EXPECT_TRUE(s.error().text().starts_with("open sqlite: unable to open database file: ")) << s.error().text();
    EXPECT_NE(s.error().errnoValue(), 0) << s.error().text();
  }
}

TEST(Open, UnwritableDirectoryFailsWithOpenError) {
  // Root bypasses permission bits, so the open would succeed and the test would fail for no good
  // reason.
  if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "ro");
  // 0555 allows listing and entering the directory but not creating files in it, so the failure
  // comes from creating t.db.
  chmod((dir.path() / "ro").c_str(), 0555);
  auto s = NewSQLite(dir.file("ro/t.db"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "open sqlite: unable to open database file: Permission denied");
  chmod((dir.path() / "ro").c_str(), 0755);
}

// The database and the files SQLite keeps beside it are the owner's alone, whatever the umask,
// and a database an older version left readable to others is narrowed when opened.
TEST(Open, DatabaseAndItsLogFilesAreOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  // With this mask, files created with the usual mode 0666 would end up as 0644, readable by
  // others. A result of 0600 must then come from the store and not from a strict umask in the
  // environment. The mask applies to the whole process, so the old value is kept and put back at
  // the end.
  mode_t before = ::umask(0022);
  // Run 0 creates the database; run 1 opens the same file after its mode was widened to 0644.
  for (int run = 0; run < 2; run++) {
    auto s = NewSQLite(path);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store::Session rec;
    rec.ID = "6f1c1e0e-1111-4222-8333-944444444444";
    rec.Title = "t";
    rec.Kind = "terminal";
    // The record stays in the file, so inserting the same id again in run 1 would violate the
    // primary key.
    if (run == 0) {
      ASSERT_TRUE((*s)->CreateSession(rec).ok());
    }
    ASSERT_TRUE((*s)->ListSessions().ok());
    // Checked while the store is open, because SQLite normally removes the -wal and -shm files
    // when the last connection closes.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat info {};
      ASSERT_EQ(::stat((path + suffix).c_str(), &info), 0) << suffix;
      // st_mode also holds the file type; the mask leaves just the permission bits.
      EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix << " run " << run;
    }
    (void)(*s)->Close();
    ::chmod(path.c_str(), 0644);
  }
  ::umask(before);
}

// A file that is not a database (or a damaged one) is refused as unusable, and not one byte of it,
// nor anything beside it, is written.
TEST(Open, NotADatabaseFailsAndIsLeftAsItWas) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The length 16 takes in the literal's terminating zero byte, which belongs to SQLite's file
  // signature. With 4080 filler bytes this makes 4096. The signature is right but the header
  // fields after it are nonsense, so checking the signature alone would not catch this case.
  std::string damagedHeader = std::string("SQLite format 3", 16) + std::string(4080, '\x7f');
  const std::vector<Case> cases = {
      {"junk", std::string(4096, 'j')},
      {"short text", "my notes\n"},
      {"damaged header", damagedHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the listing below can contain nothing left by an earlier
    // one.
    TempDir dir;
    const std::string path = dir.file("junk.db");
    {
      std::ofstream f(path, std::ios::binary);
      f << c.content;
    }
    auto s = NewSQLite(path);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().text().starts_with("open sqlite: ")) << s.error().text();
    // The message starts with "open sqlite: " here and with "migrate: " for a newer version, yet
    // both match the same sentinel. Callers should test for that and not for the text.
    EXPECT_TRUE(s.error().is(ErrUnusableDatabase)) << s.error().text();
    EXPECT_EQ(readFile(path), c.content);
    std::vector<std::string> names;
    // Lists the whole directory, so a leftover log, journal or shared-memory file of any name
    // would show up.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"junk.db"});
  }
}

// Terminals started by the service must not inherit the database's descriptors.
TEST(Open, DatabaseDescriptorsAreCloseOnExec) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc";
  TempDir dir;
  auto s = NewSQLite(dir.file("t.db"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE((*s)->ListSessions().ok());  // opens a reader too
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // With an error code, a descriptor that has vanished or can't be read is skipped instead of
    // throwing.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // Requires the path to start with the temporary directory, which leaves out sockets, pipes and
    // the test program's other files.
    if (ec || target.string().find(dir.path().string()) != 0) continue;
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    // fcntl returns -1 on failure, which has every bit set and would pass the flag test, so the
    // sign is checked first.
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << target;
    seen++;
  }
  // Without a minimum, the test would pass even if no descriptor had matched. It is not an exact
  // count, since each connection may hold descriptors of its own.
  EXPECT_GE(seen, 3) << "database, log and shared-memory files";
}

TEST(Open, ClosedStoreFailsOperations) {
  TempDir dir;
  auto s = NewSQLite(dir.file("t.db"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  // Listing once before closing shows that the same call worked, so the failure below is due to
  // Close.
  ASSERT_TRUE((*s)->ListGroups().ok());
  ASSERT_TRUE((*s)->Close().ok());
  // One read and one write are tried, since the store uses separate connections for the two and
  // both must refuse.
  EXPECT_FALSE((*s)->ListGroups().ok());
  EXPECT_FALSE((*s)->ClearAllSessionProcesses().ok());
  EXPECT_TRUE((*s)->Close().ok()) << "closing twice is harmless";
}
