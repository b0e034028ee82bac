// A disk that fills up while the store writes: every write fails with a clear error, the database
// stays whole and keeps what was committed, and writing works again once there is room.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/faultvfs_testing.h"
#include "store/sqlite.h"
#include "store/store_testing.h"

using namespace tolvane;
using namespace tolvane::store;
using store::testing::FullDisk;
using store::testing::RawDB;
using store::testing::TempDir;

namespace {

Session session(const std::string& id, int64_t order) {
  Session s;
  s.ID = id;
  s.Command = "sh";
  s.Kind = "terminal";
  s.Status = "idle";
  s.Notes = std::string(2000, 'n');  // big enough to need new pages
  s.SortOrder = order;
  s.CreatedAt = s.UpdatedAt = s.LastActive = base::Time::now();
  return s;
}

std::vector<std::string> sessionIDs(Store& st) {
  std::vector<std::string> out;
  auto list = st.ListSessions();
  EXPECT_TRUE(list.ok()) << list.error().text();
  if (list.ok()) {
    for (const auto& s : *list) out.push_back(s.ID);
  }
  return out;
}

}  // namespace

TEST(FullDisk, WritesFailClearlyAndTheDatabaseStaysWhole) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  FullDisk disk;
  auto opened = NewSQLite(path);
  ASSERT_TRUE(opened.ok()) << opened.error().text();
  SQLiteStore& st = **opened;
  for (int i = 0; i < 3; i++) ASSERT_TRUE(st.CreateSession(session("s" + std::to_string(i), i)).ok());
  ASSERT_TRUE(st.SetSessionSnapshot("s1", std::string(50000, 'x')).ok());

  disk.fill();
  struct Write {
    const char* what;
    std::function<base::Status()> run;
  };
  Session changed = session("s0", 0);
  changed.Title = "renamed";
  const std::vector<Write> writes = {
      {"create", [&] { return st.CreateSession(session("new", 9)); }},
      {"update", [&] { return st.UpdateSession(changed); }},
      {"snapshot", [&] { return st.SetSessionSnapshot("s2", std::string(100000, 'y')); }},
      {"reorder (a transaction)",
       [&] {
         return st.ReorderSessions({"s2", "s1", "s0"});
       }},
      {"delete (a transaction)", [&] { return st.DeleteSession("s1"); }},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    base::Status result = w.run();
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text().find("database or disk is full"), std::string::npos) << result.error().text();
    // Reading goes on while the disk is full, and shows nothing of the failed write.
    EXPECT_EQ(sessionIDs(st), (std::vector<std::string>{"s0", "s1", "s2"}));
  }
  EXPECT_GT(disk.refusedWrites(), 0);

  disk.empty();
  // The same connections write again.
  EXPECT_EQ(st.GetSession("s0")->Title, "");
  EXPECT_EQ(*st.GetSessionSnapshot("s1"), std::string(50000, 'x'));
  EXPECT_EQ(*st.GetSessionSnapshot("s2"), "");
  ASSERT_TRUE(st.CreateSession(session("after", 3)).ok());
  ASSERT_TRUE(st.DeleteSession("s1").ok());
  EXPECT_EQ(sessionIDs(st), (std::vector<std::string>{"s0", "s2", "after"}));
  ASSERT_TRUE(st.Close().ok());

  RawDB db(path);
  EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(db.column("SELECT id FROM sessions ORDER BY sort_order"), (std::vector<std::string>{"s0", "s2", "after"}));
}

// A disk that is already full when the service starts: opening a new database fails with the
// same clear text, and nothing half-made stays behind to be mistaken for a database later.
TEST(FullDisk, NewDatabaseOnAFullDiskFailsToOpen) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  FullDisk disk;
  disk.fill();
  auto opened = NewSQLite(path);
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().text().find("database or disk is full"), std::string::npos) << opened.error().text();
  disk.empty();
  auto again = NewSQLite(path);
  ASSERT_TRUE(again.ok()) << again.error().text();
  auto groups = (*again)->ListGroups();
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(groups->size(), 1u);
}
