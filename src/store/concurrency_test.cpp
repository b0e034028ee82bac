// Many threads using the store at once, and two stores sharing one file.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/sqlite.h"
#include "store/store_testing.h"

using namespace tolvane;
using namespace tolvane::store;
using store::testing::TempDir;

namespace {

// Puts SQLite stores on temporary files under load from several threads and checks what callers
// see. Two tests pass one or two stores to hammer, whose workers run a fixed series of calls per
// round, and then compare the sessions left over with expectedSessions. The other two check reads
// while another connection has an uncommitted change, and reads that go on while the store is
// closed. The records come from session, which gives all three times the same value and leaves the
// title empty; the tests rely on that empty title.
Session session(const std::string& id, int64_t order) {
  Session s;
  s.ID = id;
  s.Command = "bash";
  s.Kind = "terminal";
  s.Status = "idle";
  s.SortOrder = order;
  s.CreatedAt = base::Time::now();
  s.UpdatedAt = s.CreatedAt;
  s.LastActive = s.CreatedAt;
  return s;
}

// Runs `threads` workers, each doing `rounds` rounds of writes and reads through its own store
// pointer, and collects every failure text.
std::vector<std::string> hammer(const std::vector<Store*>& stores, int threads, int rounds) {
  std::mutex mu;
  std::vector<std::string> failures;
  auto check = [&](const std::string& what, const base::Status& st) {
    // Successes return before the lock is taken, so recording does not make the workers take
    // turns.
    if (st.ok()) return;
    std::lock_guard lock(mu);
    failures.push_back(what + ": " + st.error().text());
  };
  auto checkResult = [&](const std::string& what, const auto& r) {
    check(what, r.ok() ? base::Status::Ok() : base::Status(r.error()));
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    // The worker number is copied because the loop changes it; everything else is captured by
    // reference and stays alive until the joins below.
    workers.emplace_back([&, t] {
      // With two stores, workers 0, 2 and 4 use the first and 1, 3 and 5 the second.
      Store& s = *stores[t % stores.size()];
      for (int i = 0; i < rounds; i++) {
        // Worker and round make the id unique, as in "t3-7", so no two workers create the same
        // session.
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        Session rec = session(id, i);
        check("create", s.CreateSession(rec));
        rec.Title = "updated";
        check("update", s.UpdateSession(rec));
        check("snapshot", s.SetSessionSnapshot(id, std::string(1000, 'x')));
        checkResult("get", s.GetSession(id));
        checkResult("list", s.ListSessions());
        checkResult("groups", s.ListGroups());
        checkResult("get snapshot", s.GetSessionSnapshot(id));
        // No session has the id "missing", so the run also requires that reordering accepts an
        // unknown id.
        check("reorder", s.ReorderSessions({id, "missing"}));
        check("process", s.SetSessionProcess(id, i, i));
        // expectedSessions repeats this condition; change both together.
        if (i % 3 == 0) check("delete", s.DeleteSession(id));
        // The group is deleted in the round that creates it, so a run leaves the number of groups
        // as it was.
        if (i % 7 == 0) {
          Group g{"g" + id, "n", "", "#7ada8c", "", "", 0, base::Time::now()};
          check("group", s.CreateGroup(g));
          check("delete group", s.DeleteGroup(g.ID));
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  return failures;
}

// Rounds divisible by 3 delete their session. Of 15 rounds, 0, 3, 6, 9 and 12 do, which leaves 10
// per worker and 80 for 8 workers.
int expectedSessions(int threads, int rounds) {
  int kept = 0;
  for (int i = 0; i < rounds; i++) kept += i % 3 != 0;
  return threads * kept;
}

}  // namespace

TEST(Concurrency, ManyThreadsShareOneStore) {
  TempDir dir;
  auto s = NewSQLite(dir.file("t.db"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  const int threads = 8, rounds = 15;
  auto failures = hammer({s->get()}, threads, rounds);
  // GoogleTest evaluates the streamed message only when the check fails, so front() is not called
  // on an empty list.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  auto list = (*s)->ListSessions();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(static_cast<int>(list->size()), expectedSessions(threads, rounds));
  // The title is set by the update, so this shows that no later call in the round put the old one
  // back.
  for (const auto& rec : *list) EXPECT_EQ(rec.Title, "updated") << rec.ID;
}

// Two stores on one file compete for SQLite's write lock, as two processes would: the busy
// timeout and up-front write locks must keep "database is locked" from reaching callers.
TEST(Concurrency, TwoStoresOnOneFileWaitForEachOther) {
  TempDir dir;
  auto a = NewSQLite(dir.file("t.db"));
  ASSERT_TRUE(a.ok()) << a.error().text();
  auto b = NewSQLite(dir.file("t.db"));
  ASSERT_TRUE(b.ok()) << b.error().text();
  const int threads = 6, rounds = 10;
  auto failures = hammer({a->get(), b->get()}, threads, rounds);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  auto list = (*b)->ListSessions();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(static_cast<int>(list->size()), expectedSessions(threads, rounds));
  EXPECT_EQ((*a)->ListGroups()->size(), 1u) << "the second open seeds nothing";
}

// Readers keep working while a long write transaction holds the write lock.
TEST(Concurrency, ReadsProceedDuringWrite) {
  TempDir dir;
  const std::string path = dir.file("t.db");
  auto s = NewSQLite(path);
  ASSERT_TRUE(s.ok()) << s.error().text();
  ASSERT_TRUE((*s)->CreateSession(session("a", 0)).ok());
  store::testing::RawDB other(path);
  // IMMEDIATE takes the write lock at BEGIN, and without a COMMIT the transaction stays open
  // during the read below.
  other.exec("BEGIN IMMEDIATE; UPDATE sessions SET title = 'uncommitted'");
  auto got = (*s)->GetSession("a");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->Title, "");
  other.exec("COMMIT");
  EXPECT_EQ((*s)->GetSession("a")->Title, "uncommitted");
}

TEST(Concurrency, CloseWaitsForOperationsInProgress) {
  TempDir dir;
  auto s = NewSQLite(dir.file("t.db"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  std::atomic<bool> stop{false};
  std::atomic<int> afterClose{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; t++) {
    readers.emplace_back([&] {
      while (!stop) {
        auto r = (*s)->ListGroups();
        if (!r.ok()) afterClose++;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A fatal ASSERT here would leave the test with threads still joinable, and destroying those
  // ends the program.
  EXPECT_TRUE((*s)->Close().ok());
  // Readers still looping must now see failures; give a loaded machine time to schedule them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (afterClose.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Readers leave their loop only through this flag, so it must be set before joining.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_GT(afterClose.load(), 0) << "operations after Close fail instead of using closed connections";
}
