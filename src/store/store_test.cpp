// Record operations of the SQLite store.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <functional>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "store/sqlite.h"
#include "store/store_testing.h"

using namespace tolvane;
using namespace tolvane::store;
using store::testing::RawDB;
using store::testing::TempDir;

namespace {

// Runs the store's public calls against a real database file and compares what comes back with
// what was put in. The helpers below build records with fixed times, and the fixture opens a new
// store in its own temporary directory for each test. A test usually writes through store_ and
// reads back with the matching Get or List call. Where a test needs something the store's own
// calls do not give, such as a trigger, a damaged row or the raw text of a column, it opens a
// second connection to the same path with RawDB.
base::Time at(const char* rfc3339) {
  auto t = base::Time::parseRFC3339(rfc3339);
  // An ASSERT would not compile here, since it returns without a value. A bad literal is therefore
  // recorded as a failure and the calling test goes on with the zero time.
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : base::Time{};
}

// The three times are set equal, so a test that later sees them differ knows which step changed
// them. Fields not set here keep the defaults of Session; a test that depends on one sets it on
// the returned copy.
Session session(const std::string& id, int64_t sortOrder, const char* created) {
  Session s;
  s.ID = id;
  s.Title = "title " + id;
  s.Command = "bash";
  s.Kind = "terminal";
  s.Status = "idle";
  s.SortOrder = sortOrder;
  s.CreatedAt = at(created);
  s.UpdatedAt = s.CreatedAt;
  s.LastActive = s.CreatedAt;
  return s;
}

// Keeps the order of the list, so one comparison checks both which sessions came back and how they
// were sorted.
std::vector<std::string> ids(const std::vector<Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

// Sets the local zone for one test; the store writes times in it.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // Copied into a string before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library picks up the new zone for its local time conversions here. The zone belongs to
    // the whole process, which is why the destructor has to put it back.
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was not set is removed again rather than set to an empty string, which the C
    // library treats as a different setting.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at construction.
  std::optional<std::string> old_;
};

// GoogleTest builds a new fixture object for each test, so no rows carry over from one test to the
// next.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use store_ without
  // checking it for null.
  void SetUp() override {
    auto s = NewSQLite(path_);
    ASSERT_TRUE(s.ok()) << s.error().text();
    store_ = std::move(s.value());
  }

  // The order of these three members matters. path_ is computed from dir_, so dir_ must be built
  // first; members are destroyed in reverse, so the store is released before the directory holding
  // its file is removed.
  TempDir dir_;
  std::string path_ = dir_.file("t.db");
  std::unique_ptr<SQLiteStore> store_;
};

}  // namespace

TEST_F(StoreTest, SessionRoundTripsEveryStoredField) {
  // The offset and the nine fractional digits are deliberate: the instant is 10:34:56.123456789
  // UTC, and it must come back to the nanosecond whatever zone it is written in.
  Session s = session("11111111-1111-4111-8111-111111111111", 7, "2024-03-01T12:34:56.123456789+02:00");
  s.Title = "build <&> \"server\"";
  s.Description = "long running\nsecond line";
  s.Command = "make -j8 watch";
  s.WorkDir = "/home/u/src";
  s.EnvVars = "A=1\nB=two words";
  s.GroupID = "g1";
  s.Kind = "browser";
  s.URL = "http://127.0.0.1:5173/";
  s.Notes = "ünïcødé ✓";
  s.PID = 4242;
  // Larger than 32 bits can hold, so a narrowing anywhere on the way to the column or back would
  // show.
  s.PIDStart = 9876543210123;
  s.UpdatedAt = at("2024-03-02T00:00:00Z");
  s.LastActive = at("2024-03-03T00:00:00.5Z");
  // LastOutput and Notify are given real values so that finding them empty after the read proves
  // they were not stored.
  s.LastOutput = at("2024-03-04T00:00:00Z");
  s.Notify = Notification{1, "osc9", "t", "b", "", at("2024-03-04T00:00:00Z")};
  ASSERT_TRUE(store_->CreateSession(s).ok());

  auto got = store_->GetSession(s.ID);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->ID, s.ID);
  EXPECT_EQ(got->Title, s.Title);
  EXPECT_EQ(got->Description, s.Description);
  EXPECT_EQ(got->Command, s.Command);
  EXPECT_EQ(got->WorkDir, s.WorkDir);
  EXPECT_EQ(got->EnvVars, s.EnvVars);
  EXPECT_EQ(got->GroupID, s.GroupID);
  EXPECT_EQ(got->Kind, s.Kind);
  EXPECT_EQ(got->URL, s.URL);
  EXPECT_EQ(got->Status, s.Status);
  EXPECT_EQ(got->Notes, s.Notes);
  EXPECT_EQ(got->PID, s.PID);
  EXPECT_EQ(got->PIDStart, s.PIDStart);
  EXPECT_EQ(got->SortOrder, s.SortOrder);
  EXPECT_EQ(got->CreatedAt, s.CreatedAt);
  // Checked against the literal as well, so that digits lost while parsing the input could not go
  // unnoticed by making both sides equally wrong.
  EXPECT_EQ(got->CreatedAt.nanos, 123456789);
  EXPECT_EQ(got->UpdatedAt, s.UpdatedAt);
  EXPECT_EQ(got->LastActive, s.LastActive);
  EXPECT_TRUE(got->LastOutput.isZero()) << "live state is not stored";
  EXPECT_FALSE(got->Notify.has_value());

  // A second create with the same id is refused, not turned into an update, and the error carries
  // SQLite's own message.
  auto dup = store_->CreateSession(s);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().text(), "UNIQUE constraint failed: sessions.id");
}

TEST_F(StoreTest, ReadBackSessionJSONHasNoLiveStateAndNoProcessStart) {
  Session s = session("s1", 0, "2024-03-01T12:00:00Z");
  // Not zero, so the missing pid_start key below cannot be explained by an empty value being left
  // out.
  s.PIDStart = 77;
  ASSERT_TRUE(store_->CreateSession(s).ok());
  auto got = store_->GetSession("s1");
  ASSERT_TRUE(got.ok());
  boost::json::object o = toJSON(*got);
  // A zero time is written as the first instant of year 1, whereas an absent notification drops
  // its key altogether.
  EXPECT_EQ(o.at("last_output").as_string(), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(o.contains("notify"));
  EXPECT_FALSE(o.contains("pid_start"));
  // A boost::json object iterates in insertion order, so this comparison fixes the order of the
  // keys in the output as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "description", "command", "work_dir", "env_vars", "group_id",
                                            "kind", "url", "status", "notes", "pid", "sort_order", "created_at",
                                            "updated_at", "last_active", "last_output"}));
}

TEST_F(StoreTest, GetOfUnknownIdIsNotFound) {
  struct Case {
    const char* what;
    base::Status st;
  };
  // Each Get returns a result of a different type. Reducing them to a plain status lets one table
  // hold them.
  auto status = [](const auto& r) { return r.ok() ? base::Status::Ok() : base::Status(r.error()); };
  Case cases[] = {
      {"session", status(store_->GetSession("nope"))}, {"group", status(store_->GetGroup("nope"))},
      {"layout", status(store_->GetLayout("nope"))},   {"snippet", status(store_->GetSnippet("nope"))},
      {"stats", status(store_->GetStats("nope"))},     {"snapshot", status(store_->GetSessionSnapshot("nope"))},
  };
  for (const auto& c : cases) {
    // The error is looked at only once the status is known to be a failure.
    ASSERT_FALSE(c.st.ok()) << c.what;
    EXPECT_TRUE(c.st.error().is(ErrNotFound)) << c.what << ": " << c.st.error().text();
  }
}

TEST_F(StoreTest, ListsOrderBySortOrderThenCreation) {
  // Inserted out of order; equal sort orders fall back to creation time.
  ASSERT_TRUE(store_->CreateSession(session("late", 1, "2024-03-01T12:00:03Z")).ok());
  ASSERT_TRUE(store_->CreateSession(session("second", 1, "2024-03-01T12:00:02Z")).ok());
  // Created last of the four but listed first, while "last" below has the earliest time and the
  // highest sort order: creation time counts only between equal sort orders, as with "second" and
  // "late".
  ASSERT_TRUE(store_->CreateSession(session("first", 0, "2024-03-01T12:00:09Z")).ok());
  ASSERT_TRUE(store_->CreateSession(session("last", 2, "2024-03-01T12:00:00Z")).ok());
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(ids(*list), (std::vector<std::string>{"first", "second", "late", "last"}));

  // The same ids go into three tables. "c" has sort order -1 and leads although it is the newest;
  // "a" and "b" share 5, so "a", one second older, comes before "b" even though "b" was inserted
  // first.
  for (auto [id, order, created] :
       {std::tuple{"b", 5, "2024-03-01T12:00:02Z"}, {"a", 5, "2024-03-01T12:00:01Z"}, {"c", -1, "2024-03-01T12:00:05Z"}}) {
    ASSERT_TRUE(store_->CreateLayout(Layout{id, "n", 1, 2, "{}", "", order, at(created)}).ok());
    ASSERT_TRUE(store_->CreateSnippet(Snippet{id, "t", "", "", order, at(created), at(created)}).ok());
    ASSERT_TRUE(store_->CreateGroup(Group{id, "n", "", "#7ada8c", "", "", order, at(created)}).ok());
  }
  std::vector<std::string> want = {"c", "a", "b"};
  auto layouts = store_->ListLayouts();
  ASSERT_TRUE(layouts.ok());
  auto snippets = store_->ListSnippets();
  ASSERT_TRUE(snippets.ok());
  auto groups = store_->ListGroups();
  ASSERT_TRUE(groups.ok());
  std::vector<std::string> gotLayouts, gotSnippets, gotGroups;
  for (auto& l : *layouts) gotLayouts.push_back(l.ID);
  for (auto& s : *snippets) gotSnippets.push_back(s.ID);
  for (auto& g : *groups) {
    // The store already holds a group named General that this test did not create, so it is left
    // out of the comparison.
    if (g.Name != "General") gotGroups.push_back(g.ID);
  }
  EXPECT_EQ(gotLayouts, want);
  EXPECT_EQ(gotSnippets, want);
  EXPECT_EQ(gotGroups, want);
}

// Groups are not listed here, because a new store already has one.
TEST_F(StoreTest, EmptyListsAreEmptyNotErrors) {
  auto sessions = store_->ListSessions();
  ASSERT_TRUE(sessions.ok());
  EXPECT_TRUE(sessions->empty());
  auto layouts = store_->ListLayouts();
  ASSERT_TRUE(layouts.ok());
  EXPECT_TRUE(layouts->empty());
  // Clearing with no sessions present changes no row and still succeeds.
  EXPECT_TRUE(store_->ClearAllSessionProcesses().ok());
}

TEST_F(StoreTest, ReorderSessions) {
  ASSERT_TRUE(store_->CreateSession(session("A", 0, "2024-03-01T12:00:00Z")).ok());
  ASSERT_TRUE(store_->CreateSession(session("B", 1, "2024-03-01T12:00:01Z")).ok());
  ASSERT_TRUE(store_->CreateSession(session("C", 2, "2024-03-01T12:00:02Z")).ok());

  // The new sort order is the index in the list: B gets 0 and A gets 1. C is not listed and keeps
  // its 2.
  ASSERT_TRUE(store_->ReorderSessions({"B", "A"}).ok());
  EXPECT_EQ(store_->GetSession("B")->SortOrder, 0);
  EXPECT_EQ(store_->GetSession("A")->SortOrder, 1);
  EXPECT_EQ(store_->GetSession("C")->SortOrder, 2);
  EXPECT_EQ(ids(*store_->ListSessions()), (std::vector<std::string>{"B", "A", "C"}));

  // An empty list is accepted and moves nothing.
  ASSERT_TRUE(store_->ReorderSessions({}).ok());
  EXPECT_EQ(ids(*store_->ListSessions()), (std::vector<std::string>{"B", "A", "C"}));

  // Unknown ids are skipped but still take their position.
  ASSERT_TRUE(store_->ReorderSessions({"ghost", "C"}).ok());
  // "ghost" uses up position 0, so C gets 1, the number A already has. Reordering only part of the
  // sessions can leave ties, which lists then break by creation time.
  EXPECT_EQ(store_->GetSession("C")->SortOrder, 1);
}

TEST_F(StoreTest, FailedTransactionsLeaveEverythingAsItWas) {
  ASSERT_TRUE(store_->CreateGroup(Group{"g", "G", "", "#7ada8c", "", "", 0, at("2024-03-01T12:00:00Z")}).ok());
  for (auto [id, order] : {std::pair{"A", 0}, {"B", 1}, {"C", 2}}) {
    Session s = session(id, order, "2024-03-01T12:00:00Z");
    s.GroupID = "g";
    ASSERT_TRUE(store_->CreateSession(s).ok());
  }
  // Gives DeleteSession a second row to remove, so that a half-finished delete would be visible.
  ASSERT_TRUE(store_->UpsertStats(SessionStats{"A", 1, 2, 3}).ok());
  {
    // Triggers are part of the database file, so they also fire for the store's connection. Each
    // makes its statement fail with the given text, and the block closes this connection before
    // the store is used again.
    RawDB db(path_);
    db.exec("CREATE TRIGGER no_c BEFORE UPDATE OF sort_order ON sessions WHEN NEW.id = 'C' "
            "BEGIN SELECT RAISE(ABORT, 'C is pinned'); END;"
            "CREATE TRIGGER keep_groups BEFORE DELETE ON groups BEGIN SELECT RAISE(ABORT, 'groups are kept'); END;"
            "CREATE TRIGGER keep_sessions BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'sessions are kept'); END;");
  }

  // C stands last, so updates made in list order would already have changed B and A when the
  // trigger fires. The old order A, B, C below shows that nothing of the attempt remains.
  auto st = store_->ReorderSessions({"B", "A", "C"});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "C is pinned");
  EXPECT_EQ(ids(*store_->ListSessions()), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(store_->GetSession("A")->SortOrder, 0);

  // Deleting a group also clears GroupID on its sessions. When the group row cannot go, that
  // clearing must be undone too.
  st = store_->DeleteGroup("g");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "groups are kept");
  EXPECT_EQ(store_->GetSession("A")->GroupID, "g") << "sessions keep their group";

  // The same holds for a session and its statistics: either both rows go or neither does.
  st = store_->DeleteSession("A");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "sessions are kept");
  EXPECT_TRUE(store_->GetStats("A").ok()) << "the statistics row is kept";

  // The writer is usable after each rollback.
  EXPECT_TRUE(store_->ReorderSessions({"B", "A"}).ok());
}

TEST_F(StoreTest, DeleteGroupUngroupsItsSessions) {
  ASSERT_TRUE(store_->CreateGroup(Group{"g", "G", "", "#7ada8c", "", "", 0, at("2024-03-01T12:00:00Z")}).ok());
  for (const char* id : {"s1", "s2", "s3"}) {
    Session s = session(id, 0, "2024-03-01T12:00:00Z");
    s.GroupID = "g";
    ASSERT_TRUE(store_->CreateSession(s).ok());
  }
  // No group with the id "other" exists, and the session is accepted all the same. It must keep
  // that GroupID when "g" is deleted.
  Session other = session("s4", 0, "2024-03-01T12:00:00Z");
  other.GroupID = "other";
  ASSERT_TRUE(store_->CreateSession(other).ok());

  ASSERT_TRUE(store_->DeleteGroup("g").ok());
  EXPECT_TRUE(store_->GetGroup("g").error().is(ErrNotFound));
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 4u);
  for (const auto& s : *list) EXPECT_EQ(s.GroupID, s.ID == "s4" ? "other" : "") << s.ID;
  // The one group left is the one the store had before this test added "g".
  EXPECT_EQ(store_->ListGroups()->size(), 1u) << "only the group itself is deleted";
}

TEST_F(StoreTest, DeleteSessionRemovesStatsAndIgnoresUnknownIds) {
  ASSERT_TRUE(store_->CreateSession(session("s1", 0, "2024-03-01T12:00:00Z")).ok());
  ASSERT_TRUE(store_->CreateSession(session("s2", 0, "2024-03-01T12:00:00Z")).ok());
  ASSERT_TRUE(store_->UpsertStats(SessionStats{"s1", 10, 20, 30}).ok());
  ASSERT_TRUE(store_->UpsertStats(SessionStats{"s2", 1, 2, 3}).ok());

  ASSERT_TRUE(store_->DeleteSession("s1").ok());
  EXPECT_TRUE(store_->GetSession("s1").error().is(ErrNotFound));
  EXPECT_TRUE(store_->GetStats("s1").error().is(ErrNotFound));

  // Deleting an id that does not exist succeeds and must not touch the rows of other sessions.
  ASSERT_TRUE(store_->DeleteSession("unknown").ok());
  EXPECT_TRUE(store_->GetSession("s2").ok());
  // The values after the id are bytes written, bytes read and uptime, so the 2 of {"s2", 1, 2, 3}
  // is the read count.
  EXPECT_EQ(store_->GetStats("s2")->BytesRead, 2);
}

TEST_F(StoreTest, UpdateSessionSetsUpdatedAtAndKeepsSnapshot) {
  Session s = session("s1", 0, "2024-03-01T12:00:00Z");
  ASSERT_TRUE(store_->CreateSession(s).ok());
  // The snapshot is written and read by calls of its own. It is set before the update so that the
  // last check on "s1" can show the update left it alone.
  ASSERT_TRUE(store_->SetSessionSnapshot("s1", "\x1b[1mscreen\x1b[0m\r\n$ ").ok());

  // Taken before the call so that the new update time can be bounded from below. The check allows
  // equality, since two clock readings may be the same.
  base::Time before = base::Time::now();
  s.Title = "renamed";
  s.GroupID = "g2";
  s.PID = 99;
  s.PIDStart = 1234;
  s.Kind = "browser";
  s.URL = "http://localhost/";
  s.SortOrder = 4;
  s.LastActive = at("2024-03-05T00:00:00Z");
  s.CreatedAt = at("2030-01-01T00:00:00Z");  // never rewritten
  // UpdateSession replaces s.UpdatedAt in the caller's object, overwriting whatever was there. The
  // same value must be in the row, which is compared further down.
  ASSERT_TRUE(store_->UpdateSession(s).ok());
  EXPECT_GE(s.UpdatedAt, before) << "the caller's record carries the new update time";

  auto got = store_->GetSession("s1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Title, "renamed");
  EXPECT_EQ(got->GroupID, "g2");
  EXPECT_EQ(got->PID, 99);
  EXPECT_EQ(got->PIDStart, 1234);
  EXPECT_EQ(got->Kind, "browser");
  EXPECT_EQ(got->URL, "http://localhost/");
  EXPECT_EQ(got->SortOrder, 4);
  EXPECT_EQ(got->LastActive, s.LastActive);
  EXPECT_EQ(got->UpdatedAt, s.UpdatedAt);
  EXPECT_EQ(got->CreatedAt, at("2024-03-01T12:00:00Z"));
  EXPECT_EQ(*store_->GetSessionSnapshot("s1"), "\x1b[1mscreen\x1b[0m\r\n$ ");

  // Updating an unknown id reports success, so a caller cannot learn from the status whether the
  // session exists.
  Session ghost = session("ghost", 0, "2024-03-01T12:00:00Z");
  EXPECT_TRUE(store_->UpdateSession(ghost).ok());
  EXPECT_TRUE(store_->GetSession("ghost").error().is(ErrNotFound)) << "an update creates nothing";
}

TEST_F(StoreTest, SnapshotAndProcessBookkeeping) {
  ASSERT_TRUE(store_->CreateSession(session("s1", 0, "2024-03-01T12:00:00Z")).ok());
  ASSERT_TRUE(store_->CreateSession(session("s2", 0, "2024-03-01T12:00:00Z")).ok());
  // A session without a snapshot yields empty text, while an unknown session is a not-found error.
  EXPECT_EQ(*store_->GetSessionSnapshot("s1"), "");
  std::string big(200000, 'x');
  ASSERT_TRUE(store_->SetSessionSnapshot("s1", big).ok());
  EXPECT_EQ(*store_->GetSessionSnapshot("s1"), big);
  // Writing a snapshot for an unknown id is ignored without an error.
  EXPECT_TRUE(store_->SetSessionSnapshot("unknown", "x").ok());
  // A default string_view has a null data pointer, which sqlite3_bind_text would bind as SQL NULL
  // rather than as text. The snapshot must read back as an empty string.
  ASSERT_TRUE(store_->SetSessionSnapshot("s1", std::string_view{}).ok()) << "an empty view is empty text";
  EXPECT_EQ(*store_->GetSessionSnapshot("s1"), "");

  // The start value does not fit in 32 bits, so it has to be bound and read as a 64-bit integer.
  ASSERT_TRUE(store_->SetSessionProcess("s1", 100, 5000000001).ok());
  ASSERT_TRUE(store_->SetSessionProcess("s2", 200, 6).ok());
  EXPECT_EQ(store_->GetSession("s1")->PID, 100);
  EXPECT_EQ(store_->GetSession("s1")->PIDStart, 5000000001);
  // Resets both the PID and its start value on each session, not just on one.
  ASSERT_TRUE(store_->ClearAllSessionProcesses().ok());
  auto list = store_->ListSessions();
  ASSERT_TRUE(list.ok());
  for (const auto& s : *list) {
    EXPECT_EQ(s.PID, 0);
    EXPECT_EQ(s.PIDStart, 0);
  }
}

TEST_F(StoreTest, GroupLayoutSnippetUpdatesKeepCreationTime) {
  base::Time created = at("2024-03-01T12:00:00Z");
  ASSERT_TRUE(store_->CreateGroup(Group{"g", "G", "d", "#111111", "/w", "A=1", 3, created}).ok());
  // The creation time passed here lies in 2031 and must be ignored. The layout and snippet updates
  // below do the same.
  ASSERT_TRUE(store_->UpdateGroup(Group{"g", "G2", "d2", "#222222", "/w2", "B=2", 4, at("2031-01-01T00:00:00Z")}).ok());
  auto g = store_->GetGroup("g");
  ASSERT_TRUE(g.ok());
  // Comparing the JSON text covers the fields toJSON writes in one step. The expected record
  // borrows CreatedAt from the result, so the creation time is left to the separate check that
  // follows.
  EXPECT_EQ(base::toJSON(toJSON(*g)),
            base::toJSON(toJSON(Group{"g", "G2", "d2", "#222222", "/w2", "B=2", 4, g->CreatedAt})));
  EXPECT_EQ(g->CreatedAt, created);

  ASSERT_TRUE(store_->CreateLayout(Layout{"l", "L", 2, 3, "{\"0\":\"s1\"}", "grid", 1, created}).ok());
  // The empty template and the sort order 0 must replace "grid" and 1: an update writes such
  // values as they are and does not take them to mean unchanged.
  ASSERT_TRUE(store_->UpdateLayout(Layout{"l", "L2", 4, 1, "{}", "", 0, at("2031-01-01T00:00:00Z")}).ok());
  auto l = store_->GetLayout("l");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Name, "L2");
  EXPECT_EQ(l->Cols, 4);
  EXPECT_EQ(l->Rows, 1);
  EXPECT_EQ(l->Slots, "{}");
  EXPECT_EQ(l->Template, "");
  EXPECT_EQ(l->SortOrder, 0);
  EXPECT_EQ(l->CreatedAt, created);

  ASSERT_TRUE(store_->CreateSnippet(Snippet{"n", "T", "D", "do it", 1, created, created}).ok());
  base::Time updated = at("2024-04-01T00:00:00.75Z");
  // Both times differ from the stored ones, but only the second may be written. UpdateSession, by
  // contrast, sets the update time itself.
  ASSERT_TRUE(store_->UpdateSnippet(Snippet{"n", "T2", "D2", "do more", 2, at("2031-01-01T00:00:00Z"), updated}).ok());
  auto n = store_->GetSnippet("n");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->Title, "T2");
  EXPECT_EQ(n->Description, "D2");
  EXPECT_EQ(n->Instructions, "do more");
  EXPECT_EQ(n->SortOrder, 2);
  EXPECT_EQ(n->CreatedAt, created);
  EXPECT_EQ(n->UpdatedAt, updated) << "the snippet's update time comes from the caller";

  ASSERT_TRUE(store_->DeleteLayout("l").ok());
  ASSERT_TRUE(store_->DeleteSnippet("n").ok());
  ASSERT_TRUE(store_->DeleteLayout("l").ok()) << "deleting again is no error";
  ASSERT_TRUE(store_->DeleteSnippet("n").ok());
  EXPECT_TRUE(store_->GetLayout("l").error().is(ErrNotFound));
  EXPECT_TRUE(store_->GetSnippet("n").error().is(ErrNotFound));
}

// No session "s" is ever created, so a statistics row does not need one. The second call
// overwrites the first and does not add to it: 10 bytes written, not 11.
TEST_F(StoreTest, UpsertStatsInsertsThenReplaces) {
  ASSERT_TRUE(store_->UpsertStats(SessionStats{"s", 1, 2, 3}).ok());
  ASSERT_TRUE(store_->UpsertStats(SessionStats{"s", 10, 20, 30}).ok());
  auto st = store_->GetStats("s");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->SessionID, "s");
  EXPECT_EQ(st->BytesWritten, 10);
  EXPECT_EQ(st->BytesRead, 20);
  EXPECT_EQ(st->UptimeSeconds, 30);
}

TEST_F(StoreTest, TimesAreStoredAsLocalText) {
  // A POSIX rule spelled out in full, so the test does not depend on the machine's zone files. The
  // sign is reversed in this notation: CET-1 is one hour ahead of UTC, and CEST applies from the
  // last Sunday in March to the last Sunday in October.
  ScopedTZ tz("CET-1CEST,M3.5.0,M10.5.0/3");
  // Midnight at +05:30 on 1 July is 18:30 UTC on 30 June, and two hours of summer offset make it
  // 20:30. Fractions are stored without trailing zeros and left out when zero. The zero time is
  // written in UTC, not in the local zone.
  struct Case {
    const char* id;
    base::Time created;
    const char* stored;
  } cases[] = {
      {"winter", at("2024-03-01T12:34:56.5Z"), "2024-03-01 13:34:56.5 +0100 CET"},
      {"summer", at("2024-07-01T00:00:00+05:30"), "2024-06-30 20:30:00 +0200 CEST"},
      {"nanos", at("2024-01-01T00:00:00.000000001Z"), "2024-01-01 01:00:00.000000001 +0100 CET"},
      {"zero", base::Time{}, "0001-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store_->CreateGroup(Group{c.id, "n", "", "#7ada8c", "", "", 0, c.created}).ok());
    RawDB db(path_);
    EXPECT_EQ(db.text(std::string("SELECT created_at FROM groups WHERE id = '") + c.id + "'"), c.stored);
    auto g = store_->GetGroup(c.id);
    ASSERT_TRUE(g.ok()) << g.error().text();
    // The stored text must lead back to the same instant, nanoseconds included, even though it is
    // written with a local offset.
    EXPECT_EQ(g->CreatedAt, c.created) << c.id;
    EXPECT_EQ(g->CreatedAt.isZero(), c.created.isZero()) << c.id;
  }
}

// A row that cannot be read fails its own Get, but a list leaves just that row out, naming it in
// the log, so one damaged record never hides every other one.
TEST_F(StoreTest, UnreadableRowIsSkippedByListsWithALogLine) {
  ASSERT_TRUE(store_->CreateSession(session("good", 0, "2024-03-01T12:00:00Z")).ok());
  ASSERT_TRUE(store_->CreateSession(session("later", 1, "2024-03-01T12:00:00Z")).ok());
  struct Case {
    const char* what;
    const char* insert;
    // A function rather than a stored list, because the table is read once before the damage and
    // twice after it.
    std::function<std::vector<std::string>()> listIDs;
    std::function<bool()> getBad;
  };
  // Hides the function of the same name above, which takes only sessions; this one accepts records
  // of any type with an ID.
  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.ID);
    return out;
  };
  // Each insert spoils one time column in a different way: a word, empty text, a month 13, and a
  // blob instead of text. The word and the blob sit in updated_at beside a valid created_at, so
  // each time column has to be checked.
  const std::vector<Case> cases = {
      {"session",
       "INSERT INTO sessions (id, command, sort_order, created_at, updated_at, last_active) "
       "VALUES ('bad', 'sh', 0, '2024-03-01 12:00:00 +0000 UTC', 'yesterday', '2024-03-01 12:00:00 +0000 UTC')",
       [&] { return ids(store_->ListSessions().value()); }, [&] { return store_->GetSession("bad").ok(); }},
      {"group", "INSERT INTO groups (id, name, created_at) VALUES ('bad', 'g', '')",
       [&] { return ids(store_->ListGroups().value()); }, [&] { return store_->GetGroup("bad").ok(); }},
      {"layout", "INSERT INTO layouts (id, name, created_at) VALUES ('bad', 'l', '2024-13-45 99:00:00 +0000 UTC')",
       [&] { return ids(store_->ListLayouts().value()); }, [&] { return store_->GetLayout("bad").ok(); }},
      {"snippet",
       "INSERT INTO snippets (id, created_at, updated_at) VALUES ('bad', '2024-03-01 12:00:00 +0000 UTC', x'00ff')",
       [&] { return ids(store_->ListSnippets().value()); }, [&] { return store_->GetSnippet("bad").ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read before the damage and not written out by hand, since the tables start differently: two
    // sessions, the store's own group, and no layouts or snippets.
    const std::vector<std::string> before = c.listIDs();
    RawDB(path_).exec(c.insert);
    std::vector<std::string> lines;
    // The sink refers to the local vector, so it must be removed before the vector goes out of
    // scope. That happens ahead of the ASSERT below, which may leave the test early.
    base::setLogSink([&](std::string_view l) { lines.emplace_back(l); });
    const std::vector<std::string> after = c.listIDs();
    EXPECT_EQ(c.listIDs(), before) << "listed again";
    base::setLogSink(nullptr);
    EXPECT_EQ(after, before);
    // The table was listed twice while the sink was set, so a second line would mean the row is
    // reported on each read.
    ASSERT_EQ(lines.size(), 1u) << "one line, however often the list is read";
    // Only the start of the line is compared, because the rest depends on the kind of damage.
    EXPECT_TRUE(
        lines[0].starts_with(std::string("store: skipping ") + c.what + " \"bad\", which cannot be read: parsing time"))
        << lines[0];
    EXPECT_FALSE(c.getBad());
  }
  EXPECT_TRUE(store_->GetSession("good").ok());
}

TEST_F(StoreTest, IdsAreBoundNotSpliced) {
  ASSERT_TRUE(store_->CreateSession(session("s1", 0, "2024-03-01T12:00:00Z")).ok());
  // Pasted into a query between quotes, this would read id = 'x' OR '1'='1', which is true for
  // each row.
  const std::string hostile = "x' OR '1'='1";
  EXPECT_TRUE(store_->GetSession(hostile).error().is(ErrNotFound));
  ASSERT_TRUE(store_->DeleteSession(hostile).ok());
  // If the condition matched other rows, "s1" would get PID 1 here, or be gone already after the
  // delete. It must still exist with PID 0.
  ASSERT_TRUE(store_->SetSessionProcess(hostile, 1, 1).ok());
  EXPECT_TRUE(store_->GetSession("s1").ok());
  EXPECT_EQ(store_->GetSession("s1")->PID, 0);
  // The same text is then used as an ordinary id and must come back unchanged, quotes included.
  Session odd = session(hostile, 0, "2024-03-01T12:00:00Z");
  ASSERT_TRUE(store_->CreateSession(odd).ok());
  EXPECT_EQ(store_->GetSession(hostile)->ID, hostile);
}
