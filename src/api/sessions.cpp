/*
 * Serves the session part of the HTTP API, joining two sources: the stored record and the running
 * terminal of the same id. Reads load the record and lay the live state over it. A create passes
 * its checks, then either just stores a browser record or starts a terminal before storing.
 * Blocking work is handed to sync::offload or sync::offloadTerminal while the coroutine waits,
 * which is why those lambdas may capture locals by reference. The route handlers capture this, so
 * the Handler must outlive their use.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/handler.h"
#include "api/json.h"
#include "api/sessions_shared.h"
#include "api/terminal_start.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "pty/config.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "store/store.h"
#include "sync/offload.h"

namespace tolvane::api {

namespace {

namespace http = server::http;

// The web client sends its serialised terminal view; anything longer is cut here and then fails
// to decode, long before the general body cap.
constexpr std::size_t maxSnapshotBytes = 262144;
constexpr std::size_t maxSoundNameBytes = 64;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first JSON value of `text`; anything after it is not read.
std::optional<json::value> parseFirstValue(std::string_view text) {
  json::parse_options opts;
  opts.max_depth = 1000;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (ec) return std::nullopt;
  // A closed object or array is done at once, and what follows it is ignored. A bare number such
  // as 12 could still go on, so finish has to say that the input ends here; a truncated value
  // fails at the same step.
  if (!p.done()) {
    p.finish(ec);
    if (ec) return std::nullopt;
  }
  return p.release();
}

server::Response invalidBody(const server::Request& req) {
  return jsonError(req, invalidBodyMessage, http::status::bad_request);
}

server::Response internalError(const server::Request& req, const base::Error& err) {
  return jsonError(req, err.text(), http::status::internal_server_error);
}

// Live state of a session that has just been started, laid over its new record.
void layLive(store::Session& rec, const pty::Session& live) {
  rec.Status = std::string(live.Status());
  rec.PID = live.PID();
  rec.LastOutput = live.LastOutput();
}

}  // namespace

std::string parentOf(const store::Session& rec) {
  // EnvVars holds one entry per line. The first line that starts with parentKey decides, even when
  // its value is empty; no such line gives an empty string.
  for (auto line : base::split(rec.EnvVars, '\n')) {
    auto t = base::trimSpace(line);
    if (base::startsWith(t, parentKey)) return std::string(t.substr(parentKey.size()));
  }
  return {};
}

base::Result<std::string> normalizeURL(std::string_view text) {
  auto t = base::trimSpace(text);
  if (t.empty()) return base::Error("a browser session needs a url");
  std::string s(t);
  // The test is for "://" rather than a colon, so a host with a port, such as localhost:8080, gets
  // the https prefix instead of having its host taken for a scheme.
  if (s.find("://") == std::string::npos) s.insert(0, "https://");
  auto parsed = boost::urls::parse_uri(s);
  if (!parsed) return base::Error("that is not a url");
  // The parse result only points into s; url makes its own copy, which can be changed.
  boost::urls::url u(*parsed);
  const std::string scheme = lowerASCII(u.scheme());
  if (scheme != "http" && scheme != "https") return base::Error("a browser session can only open http or https");
  if (u.encoded_host().empty()) return base::Error("that url has no host");
  // Lower-cases the scheme alone, so HTTP is stored as http while host and path keep their
  // spelling.
  u.normalize_scheme();
  return std::string(u.buffer());
}

void Handler::withLiveState(store::Session& rec) const {
  auto live = pty_->Get(rec.ID);
  if (!live) return;
  layLive(rec, *live);
  if (auto n = live->Notification()) {
    rec.Notify = store::Notification{n->Seq, n->Format, n->Title, n->Body, n->Sound, n->At};
  } else {
    // The live session decides here: a stored notification is removed when the terminal has none.
    rec.Notify.reset();
  }
}

Reply Handler::createSession(Exchange& ex) {
  auto v = parseBody(ex);
  if (!v) co_return invalidBody(ex.request);
  auto decoded = store::sessionFromJSON(*v);
  std::uint16_t cols = 0, rows = 0;
  if (!decoded || !readFields(*v, field("cols", cols), field("rows", rows))) co_return invalidBody(ex.request);
  store::Session rec = std::move(*decoded);
  const bool browser = rec.Kind == "browser";
  // Anything but browser, including an empty kind, becomes a terminal, so later code meets just
  // two values.
  rec.Kind = browser ? "browser" : "terminal";

  const std::string caller = callerOf(ex);
  if (!caller.empty()) {
    // Runs before the default shell is filled in, so the check sees the command as the caller sent
    // it, possibly empty.
    auto refusal = co_await authoriseAgentCreate(ex, caller, rec, cols, rows);
    if (refusal) co_return std::move(*refusal);
  }
  if (!browser && rec.Command.empty()) rec.Command = pty::DefaultShell();

  // The server sets these fields itself, replacing whatever the body carried for them.
  rec.ID = base::newUUID();
  rec.Status = "idle";
  const auto now = base::Time::now();
  rec.CreatedAt = rec.UpdatedAt = rec.LastActive = now;
  rec.Notify.reset();
  rec.LastOutput = base::Time{};
  // If the listing fails, the create goes on and SortOrder keeps its decoded value.
  if (auto order = co_await nextSortOrder(rec.GroupID)) rec.SortOrder = *order;

  if (browser) co_return co_await createBrowserSession(ex, rec);
  co_return co_await createTerminalSession(ex, rec, cols, rows);
}

// Next place in the group (nullopt when the store cannot list). Not serialised with other creates:
// a tie falls back to creation time in the store's order.
boost::asio::awaitable<std::optional<std::int64_t>> Handler::nextSortOrder(const std::string& groupID) const {
  auto all = co_await sync::offload([this] { return store_->ListSessions(); });
  if (!all) co_return std::nullopt;
  // Optional rather than 0, so negative orders count: a group holding only -2 yields -1. Orders 3
  // and 7 give 8, and an empty group gives 0.
  std::optional<std::int64_t> highest;
  for (const auto& other : *all) {
    if (other.GroupID == groupID) highest = std::max(highest.value_or(other.SortOrder), other.SortOrder);
  }
  co_return highest ? *highest + 1 : 0;
}

Reply Handler::createBrowserSession(Exchange& ex, store::Session& rec) {
  auto url = normalizeURL(rec.URL);
  if (!url) co_return jsonError(ex.request, url.error().text(), http::status::bad_request);
  rec.URL = std::move(*url);
  rec.Command.clear();
  auto st = co_await sync::offload([&] { return store_->CreateSession(rec); });
  if (!st) co_return internalError(ex.request, st.error());
  co_return jsonOK(ex.request, store::toJSON(rec));
}

// The terminal starts first and the record is stored after it, so a terminal that cannot start
// leaves no record behind (and a record that cannot be stored, no terminal).
Reply Handler::createTerminalSession(Exchange& ex, store::Session& rec, std::uint16_t cols, std::uint16_t rows) {
  auto made = co_await startTerminal(*pty_, rec, cols, rows);
  if (!made) {
    co_return jsonError(ex.request, "pty start failed: " + made.error().text(), http::status::internal_server_error);
  }
  // This shared reference keeps the session object valid to the end of the function, even after
  // Destroy.
  std::shared_ptr<pty::Session> live = std::move(made->session);
  auto stored = co_await sync::offload([&]() -> base::Status {
    auto st = store_->CreateSession(rec);
    if (!st) {
      pty_->Destroy(rec.ID);
      return st;
    }
    settleStartedTerminal(*store_, rec.ID, *live);
    return st;
  });
  if (!stored) co_return internalError(ex.request, stored.error());
  // createSession set the status to idle; this puts what the terminal reports now into the reply.
  layLive(rec, *live);
  co_return jsonOK(ex.request, store::toJSON(rec));
}

// Registration order is free: the router prefers the literals reorder and stop-all to {id}.
void Handler::sessionRoutes() {
  // Every record with its live state, in the store's order.
  mux_.handle("GET", "/api/v1/sessions", [this](Exchange& ex, const PathParams&) -> Reply {
    auto list = co_await sync::offload([this] {
      auto l = store_->ListSessions();
      if (l) {
        for (auto& rec : *l) withLiveState(rec);
      }
      return l;
    });
    if (!list) co_return internalError(ex.request, list.error());
    co_return jsonOK(ex.request, store::toJSONArray(*list));
  });

  // A terminal (started at once) or a browser page (only recorded).
  mux_.handle("POST", "/api/v1/sessions", [this](Exchange& ex, const PathParams&) { return createSession(ex); });

  mux_.handle("GET", "/api/v1/sessions/{id}", [this](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    auto rec = co_await sync::offload([&] {
      auto r = store_->GetSession(id);
      if (r) withLiveState(*r);
      return r;
    });
    if (!rec) co_return jsonError(ex.request, "not found", http::status::not_found);
    co_return jsonOK(ex.request, store::toJSON(*rec));
  });

  mux_.handle("PUT", "/api/v1/sessions/reorder", [this](Exchange& ex, const PathParams&) -> Reply {
    std::vector<std::string> ids;
    server::Response reply;
    // On failure decodeFields has already filled reply, which is sent as it is.
    if (!decodeFields(reply, ex, field("ids", ids))) co_return reply;
    if (ids.empty()) co_return invalidBody(ex.request);
    auto st = co_await sync::offload([&] { return store_->ReorderSessions(ids); });
    if (!st) co_return internalError(ex.request, st.error());
    co_return noContent(ex.request);
  });

  mux_.handle("POST", "/api/v1/sessions/stop-all", [this](Exchange& ex, const PathParams&) -> Reply {
    // Terminals are stopped before their recorded processes are cleared; the other order would
    // leave a time when running processes are no longer on record. A failed clear is logged and
    // the reply stays a success.
    co_await sync::offloadTerminal([this] { pty_->StopEverything(); });
    co_await sync::offload([this] {
      auto st = store_->ClearAllSessionProcesses();
      if (!st) base::logf("stop all: clear recorded processes: %s", st.error().text().c_str());
    });
    co_return noContent(ex.request);
  });

  mux_.handle("PUT", "/api/v1/sessions/{id}/snapshot", [this](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    // An unknown id is answered before the body is parsed, so it gives 404 even with broken JSON.
    auto rec = co_await sync::offload([&] { return store_->GetSession(id); });
    if (!rec) co_return jsonError(ex.request, "session not found", http::status::not_found);
    std::string_view body = ex.request.body();
    // The limit applies to the text read, not to the request: an object of 262145 bytes loses its
    // closing brace and gives 400, while one that ends within the first 262144 bytes is parsed
    // whatever follows.
    auto v = parseFirstValue(body.substr(0, std::min(body.size(), maxSnapshotBytes)));
    std::string screen;
    if (!v || !readFields(*v, field("screen", screen))) co_return invalidBody(ex.request);
    auto st = co_await sync::offload([&] { return store_->SetSessionSnapshot(id, screen); });
    if (!st) co_return internalError(ex.request, st.error());
    co_return noContent(ex.request);
  });

  // Non-empty values replace; notes may be cleared because an empty note is a real value.
  mux_.handle("PUT", "/api/v1/sessions/{id}", [this](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    auto found = co_await sync::offload([&] { return store_->GetSession(id); });
    if (!found) co_return jsonError(ex.request, "not found", http::status::not_found);
    // The request is laid over the stored record, so fields not handled below keep their values.
    // Nothing is written until the checks have passed.
    store::Session rec = std::move(*found);
    auto v = parseBody(ex);
    if (!v) co_return invalidBody(ex.request);
    auto body = store::sessionFromJSON(*v);
    if (!body) co_return invalidBody(ex.request);
    if (!callerOf(ex).empty()) {
      if (auto refusal = authoriseAgentChange(ex)) co_return std::move(*refusal);
    }
    if (!body->Title.empty()) rec.Title = body->Title;
    if (!body->Description.empty()) rec.Description = body->Description;
    // The decoded record cannot tell a missing note from an empty one, so the raw JSON is asked:
    // {"notes":""} clears, a body without notes leaves them.
    if (const auto* obj = v->if_object()) {
      if (const auto* notes = obj->if_contains("notes"); notes && notes->is_string()) rec.Notes = body->Notes;
    }
    if (!body->GroupID.empty()) rec.GroupID = body->GroupID;
    // For a terminal, a url in the body is ignored without an error.
    if (!body->URL.empty() && rec.Kind == "browser") {
      auto url = normalizeURL(body->URL);
      if (!url) co_return jsonError(ex.request, url.error().text(), http::status::bad_request);
      rec.URL = std::move(*url);
    }
    auto st = co_await sync::offload([&] { return store_->UpdateSession(rec); });
    if (!st) co_return internalError(ex.request, st.error());
    co_return jsonOK(ex.request, store::toJSON(rec));
  });

  // Also for an unknown id, so a repeated delete is harmless.
  mux_.handle("DELETE", "/api/v1/sessions/{id}", [this](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    // The permission check precedes Destroy, since a refusal after it could not bring the terminal
    // back.
    if (!callerOf(ex).empty()) {
      if (auto refusal = authoriseAgentChange(ex)) co_return std::move(*refusal);
    }
    // The terminal goes first; if deleting the record then fails, a record without a terminal
    // remains, not a terminal without a record.
    co_await sync::offloadTerminal([&] { pty_->Destroy(id); });
    auto st = co_await sync::offload([&] { return store_->DeleteSession(id); });
    if (!st) co_return internalError(ex.request, st.error());
    co_return noContent(ex.request);
  });

  mux_.handle("POST", "/api/v1/sessions/{id}/resize", [this](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    std::uint16_t cols = 0, rows = 0;
    server::Response reply;
    if (!decodeFields(reply, ex, field("cols", cols), field("rows", rows))) co_return reply;
    auto live = pty_->Get(id);
    if (!live) co_return jsonError(ex.request, "session not found", http::status::not_found);
    // The result is discarded, so a failed resize still answers with no content; interrupt below
    // reports its error.
    co_await sync::offloadTerminal([&] { (void)live->Resize(cols, rows); });
    co_return noContent(ex.request);
  });

  mux_.handle("POST", "/api/v1/sessions/{id}/interrupt", [this](Exchange& ex, const PathParams& p) -> Reply {
    auto live = pty_->Get(p.get("id"));
    if (!live) co_return jsonError(ex.request, "session not found", http::status::not_found);
    auto st = co_await sync::offloadTerminal([&] { return live->Interrupt(); });
    if (!st) co_return internalError(ex.request, st.error());
    co_return noContent(ex.request);
  });

  mux_.handle("POST", "/api/v1/sessions/{id}/notify", [this](Exchange& ex, const PathParams& p) -> Reply {
    auto live = pty_->Get(p.get("id"));
    if (!live) co_return jsonError(ex.request, "session not running", http::status::not_found);
    std::string title, body, sound;
    server::Response reply;
    if (!decodeFields(reply, ex, field("title", title), field("body", body), field("sound", sound))) co_return reply;
    if (sound.size() > maxSoundNameBytes)
      co_return jsonError(ex.request, "sound name is too long", http::status::bad_request);
    // One of the two is enough, and blanks alone do not count. The trimming is for this test; the
    // text is passed on unchanged.
    if (base::trimSpace(title).empty() && base::trimSpace(body).empty()) {
      co_return jsonError(ex.request, "title or body is required", http::status::bad_request);
    }
    live->Notify(title, body, sound);
    co_return noContent(ex.request);
  });
}

}  // namespace tolvane::api
