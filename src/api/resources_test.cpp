/*
 * Drives the group, layout, snippet and stats routes with requests and then reads the store
 * directly, so both the reply and what was saved are checked. The tests fix the rules that differ
 * between resources: which fields an update keeps when they are empty or missing, which it clears,
 * and which defaults a create fills in. They also cover refused bodies, size limits, unknown ids,
 * and stats for sessions with and without a live terminal. The APITest fixture supplies the
 * request helpers, the store and the terminal manager.
 */
#include <map>
#include <string>
#include <vector>

#include "api/sessions_testing.h"

namespace tolvane::api::testing {
namespace {

using ResourcesTest = APITest;

TEST_F(ResourcesTest, EmptyListsAreArrays) {
  // The store seeds one default group, so groups are never empty.
  for (const char* path : {"/api/v1/layouts", "/api/v1/snippets", "/api/v1/stats"}) {
    auto r = get(path);
    EXPECT_EQ(r.status, 200u) << path;
    EXPECT_EQ(r.body, "[]\n") << path;
    EXPECT_EQ(r.contentType, "application/json") << path;
  }
}

TEST_F(ResourcesTest, InvalidBodiesStoreNothing) {
  // Taken before anything is created, because the seeded default group makes the starting count
  // non-zero.
  const auto groupsBefore = store_->ListGroups()->size();
  auto g = post("/api/v1/groups", {{"name", "g"}}).json().as_object();
  auto l = post("/api/v1/layouts", {{"name", "l"}}).json().as_object();
  auto sn = post("/api/v1/snippets", {{"title", "s"}}).json().as_object();
  // 2 << 20 is 2,097,152 bytes, twice the 1 MiB cap on a body.
  const std::string huge(2 << 20, ' ');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/v1/groups", ""},
      {"/api/v1/groups", "{"},
      {"/api/v1/groups", R"({"name":5})"},
      {"/api/v1/groups", R"({"sort_order":"1"})"},
      {"/api/v1/groups", huge},
      {"/api/v1/layouts", R"({"cols":"two"})"},
      {"/api/v1/layouts", R"({"cols":1.5})"},
      {"/api/v1/layouts", "[]"},
      {"/api/v1/snippets", R"({"title":["x"]})"},
      {"/api/v1/snippets", "nope"},
  };
  const std::map<std::string, std::string> ids = {
      {"/api/v1/groups", text(g, "id")}, {"/api/v1/layouts", text(l, "id")}, {"/api/v1/snippets", text(sn, "id")}};
  for (const auto& [path, body] : cases) {
    for (auto method : {http::verb::post, http::verb::put}) {
      // PUT needs the id of a record that exists: the routes look the record up before decoding,
      // so an unknown id would answer 404 and the body would never be judged.
      const std::string target = method == http::verb::post ? path : path + "/" + ids.at(path);
      auto r = call(method, target, body);
      EXPECT_EQ(r.status, 400u) << target << " " << body.substr(0, 30);
      EXPECT_EQ(r.error(), "invalid body") << target << " " << body.substr(0, 30);
    }
  }
  // The extra group is the one made at the top of this test. The counts show that no refused POST
  // added a record, and the unchanged names that no refused PUT altered one.
  EXPECT_EQ(store_->ListGroups()->size(), groupsBefore + 1);
  EXPECT_EQ(store_->GetGroup(text(g, "id"))->Name, "g");
  EXPECT_EQ(store_->ListLayouts()->size(), 1u);
  EXPECT_EQ(store_->GetLayout(text(l, "id"))->Name, "l");
  EXPECT_EQ(store_->ListSnippets()->size(), 1u);
  EXPECT_EQ(store_->GetSnippet(text(sn, "id"))->Title, "s");
}

TEST_F(ResourcesTest, GroupColourAndUpdateRules) {
  auto plain = post("/api/v1/groups", {{"name", "ops"}, {"unknown_key", 1}});
  ASSERT_EQ(plain.status, 200u);
  auto g = plain.json().as_object();
  EXPECT_EQ(text(g, "color"), "#7ada8c");
  // The usual text form of a UUID is 36 characters: 32 hex digits and 4 hyphens.
  EXPECT_EQ(text(g, "id").size(), 36u);
  EXPECT_NE(text(g, "created_at"), "0001-01-01T00:00:00Z");
  auto own = post("/api/v1/groups", {{"color", "#123456"}}).json().as_object();
  EXPECT_EQ(text(own, "color"), "#123456");
  EXPECT_EQ(text(own, "name"), "");  // an empty name is taken as given

  const std::string path = "/api/v1/groups/" + text(g, "id");
  // Gives every optional field a value, so that the next update, which sends only a name, shows
  // which ones are cleared and which are kept.
  auto full =
      put(path, {{"name", "ops2"}, {"description", "d"}, {"work_dir", "/w"}, {"env_vars", "A=1"}, {"sort_order", 4}});
  ASSERT_EQ(full.status, 200u);
  auto only = put(path, {{"name", "ops3"}});
  ASSERT_EQ(only.status, 200u);
  auto stored = store_->GetGroup(text(g, "id"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "ops3");
  EXPECT_EQ(stored->Color, "#7ada8c");
  EXPECT_EQ(stored->Description, "");
  EXPECT_EQ(stored->WorkDir, "");
  EXPECT_EQ(stored->EnvVars, "");
  EXPECT_EQ(stored->SortOrder, 0);
  EXPECT_EQ(text(only.json().as_object(), "name"), "ops3");

  // The opposite case to the update above: an empty name keeps "ops3" while the given colour
  // replaces the stored one.
  ASSERT_EQ(put(path, {{"name", ""}, {"color", "#000000"}}).status, 200u);
  EXPECT_EQ(store_->GetGroup(text(g, "id"))->Name, "ops3");
  EXPECT_EQ(store_->GetGroup(text(g, "id"))->Color, "#000000");

  auto missing = put("/api/v1/groups/nope", {{"name", "x"}});
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.error(), "not found");
}

TEST_F(ResourcesTest, DeletingAGroupMovesItsSessionsOut) {
  auto g = post("/api/v1/groups", {{"name", "g"}}).json().as_object();
  auto s = create({{"kind", "browser"}, {"url", "a.example"}, {"group_id", text(g, "id")}});
  EXPECT_EQ(call(http::verb::delete_, "/api/v1/groups/" + text(g, "id")).status, 204u);
  // The session itself survives with an empty group. The route only calls DeleteGroup, so this
  // rule is kept by the store.
  EXPECT_EQ(store_->GetSession(text(s, "id"))->GroupID, "");
  EXPECT_FALSE(store_->GetGroup(text(g, "id")).ok());
}

TEST_F(ResourcesTest, LayoutDefaultsAndUpdateRules) {
  // An empty object is a valid body, so each value checked below comes from the create defaults.
  auto bare = post("/api/v1/layouts", json::object{});
  ASSERT_EQ(bare.status, 200u);
  auto l = bare.json().as_object();
  EXPECT_EQ(number(l, "cols"), 1);
  EXPECT_EQ(number(l, "rows"), 2);
  EXPECT_EQ(text(l, "slots"), "{}");
  // Covers both sides of the "not above zero" test, -3 and 0, and shows that slots given by the
  // client are kept as sent.
  auto neg = post("/api/v1/layouts", {{"cols", -3}, {"rows", 0}, {"slots", "{\"0\":\"a\"}"}}).json().as_object();
  EXPECT_EQ(number(neg, "cols"), 1);
  EXPECT_EQ(number(neg, "rows"), 2);
  EXPECT_EQ(text(neg, "slots"), "{\"0\":\"a\"}");

  const std::string path = "/api/v1/layouts/" + text(l, "id");
  ASSERT_EQ(put(path, {{"name", "grid"}, {"cols", 3}, {"rows", 2}, {"template", "2x3"}, {"sort_order", 5}}).status, 200u);
  // Each value sent here is one that the update ignores, so the layout stays as the previous PUT
  // left it, except that the missing sort_order drops from 5 to 0.
  auto r = put(path, {{"cols", 0}, {"rows", -1}, {"slots", ""}, {"template", ""}});
  ASSERT_EQ(r.status, 200u);
  auto stored = store_->GetLayout(text(l, "id"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Name, "grid");
  EXPECT_EQ(stored->Cols, 3);
  EXPECT_EQ(stored->Rows, 2);
  EXPECT_EQ(stored->Slots, "{}");
  EXPECT_EQ(stored->Template, "2x3");
  EXPECT_EQ(stored->SortOrder, 0);
  // The body is valid here, so the refusal can come only from the unknown id.
  EXPECT_EQ(put("/api/v1/layouts/nope", json::object{}).error(), "not found");
  EXPECT_EQ(call(http::verb::delete_, path).status, 204u);
  EXPECT_FALSE(store_->GetLayout(text(l, "id")).ok());
}

TEST_F(ResourcesTest, SnippetValidation) {
  // The cases sit on both sides of each limit: 1024 and 1025 bytes for the title, 65536 and 65537
  // for the instructions. Where title and instructions are both too long, the expected message
  // shows that the title is checked first.
  struct Case {
    const char* name;
    json::object body;
    unsigned status;
    const char* error;
  } cases[] = {
      {"spaces-only title", {{"title", "   "}}, 400, "a title is required"},
      {"no title", {{"instructions", "x"}}, 400, "a title is required"},
      {"1025-byte title", {{"title", std::string(1025, 't')}}, 400, "title or description is too long"},
      {"title checked before instructions",
       {{"title", std::string(1025, 't')}, {"instructions", std::string(65537, 'i')}},
       400,
       "title or description is too long"},
      {"1025-byte description",
       {{"title", "t"}, {"description", std::string(1025, 'd')}},
       400,
       "title or description is too long"},
      {"instructions over the limit",
       {{"title", "t"}, {"instructions", std::string(65537, 'i')}},
       400,
       "instructions are too long"},
      {"1024 bytes once trimmed", {{"title", "  " + std::string(1024, 't') + "  "}}, 200, ""},
      {"instructions at the limit", {{"title", "t"}, {"instructions", std::string(65536, 'i')}}, 200, ""},
  };
  for (const auto& c : cases) {
    auto r = post("/api/v1/snippets", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    // A successful reply is the snippet itself and has no error text to compare.
    if (c.status != 200) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
  // Only the last two cases are accepted, so a count of two also shows that the refused ones
  // stored nothing.
  EXPECT_EQ(store_->ListSnippets()->size(), 2u);

  // Outer spaces go from the title and description but stay in the instructions, where they may
  // matter to the text.
  auto made = post("/api/v1/snippets", {{"title", "  deploy  "}, {"description", " how "}, {"instructions", "  keep  "}});
  ASSERT_EQ(made.status, 200u);
  auto s = made.json().as_object();
  EXPECT_EQ(text(s, "title"), "deploy");
  EXPECT_EQ(text(s, "description"), "how");
  EXPECT_EQ(text(s, "instructions"), "  keep  ");
}

TEST_F(ResourcesTest, SnippetUpdateReplacesEverythingAndStampsTheTime) {
  auto s = post("/api/v1/snippets", {{"title", "a"}, {"description", "d"}, {"instructions", "i"}, {"sort_order", 3}})
               .json()
               .as_object();
  const std::string path = "/api/v1/snippets/" + text(s, "id");
  // A title of one space is trimmed to nothing and refused before UpdateSnippet is called, so the
  // stored title is still "a".
  auto bad = put(path, {{"title", " "}});
  EXPECT_EQ(bad.error(), "a title is required");
  EXPECT_EQ(store_->GetSnippet(text(s, "id"))->Title, "a");

  // Only a title is sent, so the description, instructions and sort order set at creation must
  // come back empty or zero.
  auto r = put(path, {{"title", " b "}});
  ASSERT_EQ(r.status, 200u);
  auto stored = store_->GetSnippet(text(s, "id"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Title, "b");
  EXPECT_EQ(stored->Description, "");
  EXPECT_EQ(stored->Instructions, "");
  EXPECT_EQ(stored->SortOrder, 0);
  // Creation gives both times the same value, so a strictly later update time shows that the PUT
  // set it afresh. The next check shows that the creation time did not move.
  EXPECT_GT(stored->UpdatedAt, stored->CreatedAt);
  EXPECT_EQ(text(s, "created_at"), stored->CreatedAt.rfc3339());
  EXPECT_EQ(put("/api/v1/snippets/nope", {{"title", "x"}}).error(), "not found");
}

TEST_F(ResourcesTest, DeletesOfUnknownIdsSucceed) {
  // A delete does no lookup of its own in the route, unlike PUT, which answers 404 for the same
  // ids.
  for (const char* path : {"/api/v1/groups/nope", "/api/v1/layouts/nope", "/api/v1/snippets/nope"}) {
    EXPECT_EQ(call(http::verb::delete_, path).status, 204u) << path;
  }
}

TEST_F(ResourcesTest, StatsShowLiveFiguresAndStoredStatusOtherwise) {
  auto page = create({{"kind", "browser"}, {"url", "a.example"}});
  // The sleep keeps the command running after its output, so the terminal is still live when the
  // report is fetched.
  auto term = create({{"command", "echo hello-stats; sleep 30"}});
  auto live = manager_->Get(text(term, "id"));
  ASSERT_TRUE(live);
  // Output arrives some time after the session is created; without this wait the byte and frame
  // counts could still be zero.
  ASSERT_TRUE(eventually([&] { return live->Throughput().BytesRead > 0; }));
  auto r = get("/api/v1/stats");
  ASSERT_EQ(r.status, 200u);
  auto rows = r.json().as_array();
  ASSERT_EQ(rows.size(), 2u);
  // The rows are in creation order, the browser session first. It has no live terminal, so its
  // status is the stored one and its figures are all zero.
  const auto& p = rows.at(0).as_object();
  const auto& t = rows.at(1).as_object();
  EXPECT_EQ(text(p, "session_id"), text(page, "id"));
  EXPECT_EQ(text(p, "status"), "idle");
  for (const char* k : {"bytes_read", "ring_bytes", "ring_capacity", "seq", "retained_frames", "uptime_seconds"}) {
    EXPECT_EQ(p.at(k).to_number<double>(), 0.0) << k;
  }
  EXPECT_EQ(text(t, "session_id"), text(term, "id"));
  // Which live status applies at this moment is not fixed, so the test accepts any of the three.
  EXPECT_TRUE(text(t, "status") == "working" || text(t, "status") == "idle" || text(t, "status") == "waiting")
      << text(t, "status");
  EXPECT_GT(number(t, "bytes_read"), 0);
  EXPECT_GT(number(t, "ring_bytes"), 0);
  EXPECT_EQ(number(t, "ring_capacity"), pty::sessionRingCapacity);
  EXPECT_GT(number(t, "seq"), 0);
  EXPECT_GT(number(t, "retained_frames"), 0);
  EXPECT_GT(t.at("uptime_seconds").to_number<double>(), 0.0);
  // Keys in the report's own order.
  EXPECT_EQ(r.body.substr(0, 15), "[{\"session_id\":");
}

}  // namespace
}  // namespace tolvane::api::testing
