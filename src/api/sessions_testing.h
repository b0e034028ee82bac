/*
 * Each request takes one path: call() builds it, runs it through the handler function made in
 * SetUp and flattens the response into a Reply, and the other request helpers are thin layers over
 * that. Tests can also reach behind HTTP to the store and manager, which are the same objects the
 * handler uses. SetUp has to build those two before the handler that takes them.
 */
#pragma once
// A whole API in a test: the real SQLite store in a temporary directory, a real session manager
// whose terminals run /bin/sh with a fixed environment, and the Handler in front of both.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "api/guard.h"
#include "api/handler.h"
#include "api/testing.h"
#include "base/json.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "store/sqlite.h"
#include "store/store_testing.h"

namespace tolvane::api::testing {

namespace json = boost::json;

// The comma expression runs setenv for its effect and yields true; the 1 replaces a SHELL that is
// already set. Tests rely on it when they expect /bin/sh as the default command.
inline const bool shellIsSh = (::setenv("SHELL", "/bin/sh", 1), true);

struct Reply {
  unsigned status = 0;
  std::string body;
  std::string contentType;
  json::value json() const {
    boost::system::error_code ec;
    // A parse error marks the test as failed but does not stop it; the caller then gets a null
    // value.
    auto v = json::parse(body, ec);
    EXPECT_FALSE(ec) << "not JSON: " << body;
    return v;
  }
  // The message of an {"error": ...} body.
  std::string error() const {
    auto v = json();
    const auto* o = v.if_object();
    // Returns a marker with the body in it instead of throwing, so a failed comparison shows what
    // was really sent.
    if (!o || !o->contains("error")) return "<no error in " + body + ">";
    return std::string(o->at("error").as_string());
  }
};

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)shellIsSh;
    auto st = store::NewSQLite(dir_.file("tolvane.db"));
    ASSERT_TRUE(st.ok()) << st.error().text();
    store_ = std::shared_ptr<store::SQLiteStore>(std::move(*st));
    manager_ = std::make_shared<pty::Manager>([] {
      return pty::EnvList{"PATH=/usr/local/bin:/usr/bin:/bin", "TERM=xterm", "LANG=C.UTF-8"};
    });
    handler_ = New(store_, manager_, NewGuard("test-token", "127.0.0.1:0"));
    serveFn_ = handler_->handler();
  }
  // Many tests leave their shells running; they are ended here, before the members go away.
  void TearDown() override { manager_->StopEverything(); }

  Reply call(http::verb method, std::string_view target, std::string body = {},
             std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    auto res = serve(serveFn_, makeRequest(method, target, headers, std::move(body)));
    return Reply{static_cast<unsigned>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
  }
  Reply get(std::string_view target) { return call(http::verb::get, target); }
  Reply post(std::string_view target, const json::value& body) { return call(http::verb::post, target, base::toJSON(body)); }
  Reply put(std::string_view target, const json::value& body) { return call(http::verb::put, target, base::toJSON(body)); }

  void setAgentControl(bool on) {
    auto r = put("/api/v1/agent-control", {{"enabled", on}});
    // ASSERT leaves only this helper, so the calling test goes on after a failure.
    ASSERT_EQ(r.status, 200u) << r.body;
  }

  // Creates a session through the API and returns its record.
  json::object create(const json::value& body,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> headers = {}) {
    auto r = call(http::verb::post, "/api/v1/sessions", base::toJSON(body), headers);
    EXPECT_EQ(r.status, 200u) << r.body;
    auto v = r.json();
    // On a reply that is no object the caller gets an empty one: text() then gives "" and number()
    // -1, and its own checks fail without a throw.
    return v.is_object() ? v.as_object() : json::object{};
  }

  // A missing key and a value of another type both give "", so tests that care about presence ask
  // contains().
  static std::string text(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  static std::int64_t number(const json::object& o, std::string_view key) {
    const auto* v = o.if_contains(key);
    return v && v->is_number() ? v->to_number<std::int64_t>() : -1;
  }

  // Polls `cond` every 20 ms for up to `limit`.
  static bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // The steady clock keeps the limit right when the wall clock is changed.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last try, for a condition that came true during the final sleep.
    return cond();
  }

  // Declared first so that it is destroyed last: the database's directory must outlive the store
  // that has its file open.
  store::testing::TempDir dir_;
  std::shared_ptr<store::SQLiteStore> store_;
  std::shared_ptr<pty::Manager> manager_;
  std::shared_ptr<Handler> handler_;
  server::Handler serveFn_;
};

}  // namespace tolvane::api::testing
