/*
 * Registers the routes for groups, layouts, snippets and the stats report. A write request decodes
 * its body into a store record, fills in or merges fields, runs the store call through
 * sync::offload and replies with the record it passed to the store. Updates load the stored record
 * first and copy selected body fields onto it, so fields that are not copied, such as the ID and
 * creation time, survive. Lists and deletes share two handler templates. Stats joins the stored
 * sessions with the figures of those that have a live terminal.
 */
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/handler.h"
#include "api/json.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "store/store.h"
#include "sync/offload.h"

namespace tolvane::api {

namespace {

namespace http = server::http;

constexpr std::string_view defaultGroupColor = "#7ada8c";
// Both limits count bytes, not characters: a title of 400 three-byte characters is 1200 bytes and
// is refused.
constexpr std::size_t maxSnippetFieldBytes = 1024;
constexpr std::size_t maxInstructionsBytes = 65536;

server::Response invalidBody(const server::Request& req) {
  return jsonError(req, invalidBodyMessage, http::status::bad_request);
}

server::Response internalError(const server::Request& req, const base::Error& err) {
  return jsonError(req, err.text(), http::status::internal_server_error);
}

server::Response notFound(const server::Request& req) { return jsonError(req, "not found", http::status::not_found); }

// The body as record T, or nullopt when it does not decode.
template <class T>
std::optional<T> decodeRecord(const Exchange& ex, base::Result<T> (*fromJSON)(const json::value&)) {
  auto v = parseBody(ex);
  if (!v) return std::nullopt;
  // Malformed JSON and a value of the wrong type both end as nullopt, so callers give the same
  // "invalid body" reply for either.
  auto r = fromJSON(*v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Trims the title and description in place; the refusal text, or nullopt when valid.
std::optional<std::string_view> validSnippet(store::Snippet& s) {
  // Trimming comes before the checks, so a title of three spaces counts as empty, and 1024 bytes
  // with spaces around them still pass. Instructions keep their white space, and it counts towards
  // their limit.
  s.Title = std::string(base::trimSpace(s.Title));
  s.Description = std::string(base::trimSpace(s.Description));
  if (s.Title.empty()) return "a title is required";
  if (s.Title.size() > maxSnippetFieldBytes || s.Description.size() > maxSnippetFieldBytes) {
    return "title or description is too long";
  }
  if (s.Instructions.size() > maxInstructionsBytes) return "instructions are too long";
  return std::nullopt;
}

// One row of the stats report.
struct stat {
  std::string SessionID;
  std::string Status;
  // The figures start at zero and stay so for a session without a live terminal.
  std::int64_t BytesRead = 0;
  std::uint64_t RingBytes = 0;
  std::uint64_t RingCapacity = 0;
  std::uint64_t Seq = 0;
  std::uint64_t Frames = 0;
  double UptimeSeconds = 0;
};

json::object toJSON(const stat& s) {
  // boost::json::object keeps insertion order, so the order of these assignments is the order of
  // the keys in the reply.
  json::object o;
  o["session_id"] = s.SessionID;
  o["status"] = s.Status;
  o["bytes_read"] = s.BytesRead;
  o["ring_bytes"] = s.RingBytes;
  o["ring_capacity"] = s.RingCapacity;
  o["seq"] = s.Seq;
  o["retained_frames"] = s.Frames;
  o["uptime_seconds"] = s.UptimeSeconds;
  return o;
}

// List and delete have the same shape for every resource.
template <class ListFn>
RouteHandler listHandler(ListFn list) {
  // A coroutine lambda reads its captures from the closure, not from its own frame, so the closure
  // must outlive every suspended request. It does because mux_ holds it and the Handler stays
  // alive until the reply is ready. The same holds for the other routes here.
  return [list](Exchange& ex, const PathParams&) -> Reply {
    // Capturing by reference works because this coroutine stays suspended, with its locals in
    // place, until the offloaded call has returned.
    auto all = co_await sync::offload([&] { return list(); });
    if (!all) co_return internalError(ex.request, all.error());
    co_return jsonOK(ex.request, store::toJSONArray(*all));
  };
}

// Also for an unknown id: deleting twice is harmless.
template <class DeleteFn>
RouteHandler deleteHandler(DeleteFn remove) {
  return [remove](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    auto st = co_await sync::offload([&] { return remove(id); });
    if (!st) co_return internalError(ex.request, st.error());
    co_return noContent(ex.request);
  };
}

}  // namespace

void Handler::resourceRoutes() {
  // The routes capture this raw pointer at registration. store_ owns the store for the Handler's
  // lifetime, so pointing store_ at another store later would leave the routes using the old one.
  store::Store* st = store_.get();

  mux_.handle("GET", "/api/v1/groups", listHandler([st] { return st->ListGroups(); }));

  mux_.handle("POST", "/api/v1/groups", [st](Exchange& ex, const PathParams&) -> Reply {
    auto g = decodeRecord(ex, &store::groupFromJSON);
    if (!g) co_return invalidBody(ex.request);
    // The ID and creation time are set after decoding, so they replace whatever the decoded record
    // holds.
    g->ID = base::newUUID();
    g->CreatedAt = base::Time::now();
    if (g->Color.empty()) g->Color = defaultGroupColor;
    auto res = co_await sync::offload([&] { return st->CreateGroup(*g); });
    if (!res) co_return internalError(ex.request, res.error());
    co_return jsonOK(ex.request, store::toJSON(*g));
  });

  // Name and colour only when given; the rest is the body's, so a missing key clears it.
  mux_.handle("PUT", "/api/v1/groups/{id}", [st](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    // The lookup comes before decoding, so an unknown id answers 404 even when the body is invalid
    // as well.
    auto found = co_await sync::offload([&] { return st->GetGroup(id); });
    if (!found) co_return notFound(ex.request);
    store::Group g = std::move(*found);
    auto body = decodeRecord(ex, &store::groupFromJSON);
    if (!body) co_return invalidBody(ex.request);
    if (!body->Name.empty()) g.Name = body->Name;
    if (!body->Color.empty()) g.Color = body->Color;
    g.Description = body->Description;
    g.WorkDir = body->WorkDir;
    g.EnvVars = body->EnvVars;
    g.SortOrder = body->SortOrder;
    auto res = co_await sync::offload([&] { return st->UpdateGroup(g); });
    if (!res) co_return internalError(ex.request, res.error());
    co_return jsonOK(ex.request, store::toJSON(g));
  });

  mux_.handle("DELETE", "/api/v1/groups/{id}", deleteHandler([st](const std::string& id) { return st->DeleteGroup(id); }));

  mux_.handle("GET", "/api/v1/layouts", listHandler([st] { return st->ListLayouts(); }));

  mux_.handle("POST", "/api/v1/layouts", [st](Exchange& ex, const PathParams&) -> Reply {
    auto l = decodeRecord(ex, &store::layoutFromJSON);
    if (!l) co_return invalidBody(ex.request);
    l->ID = base::newUUID();
    l->CreatedAt = base::Time::now();
    // Slots holds JSON as text, so its default is the text of an empty object. Zero and negative
    // sizes both count as not given: cols -3 and rows 0 become 1 and 2.
    if (l->Slots.empty()) l->Slots = "{}";
    if (l->Cols <= 0) l->Cols = 1;
    if (l->Rows <= 0) l->Rows = 2;
    auto res = co_await sync::offload([&] { return st->CreateLayout(*l); });
    if (!res) co_return internalError(ex.request, res.error());
    co_return jsonOK(ex.request, store::toJSON(*l));
  });

  mux_.handle("PUT", "/api/v1/layouts/{id}", [st](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    auto found = co_await sync::offload([&] { return st->GetLayout(id); });
    if (!found) co_return notFound(ex.request);
    store::Layout l = std::move(*found);
    auto body = decodeRecord(ex, &store::layoutFromJSON);
    if (!body) co_return invalidBody(ex.request);
    // Empty texts and sizes below 1 keep the stored value: a 3 by 2 layout updated with cols 0 and
    // rows -1 stays 3 by 2. SortOrder has no such test, so leaving it out resets it to 0.
    if (!body->Name.empty()) l.Name = body->Name;
    if (body->Cols > 0) l.Cols = body->Cols;
    if (body->Rows > 0) l.Rows = body->Rows;
    if (!body->Slots.empty()) l.Slots = body->Slots;
    if (!body->Template.empty()) l.Template = body->Template;
    l.SortOrder = body->SortOrder;
    auto res = co_await sync::offload([&] { return st->UpdateLayout(l); });
    if (!res) co_return internalError(ex.request, res.error());
    co_return jsonOK(ex.request, store::toJSON(l));
  });

  mux_.handle("DELETE", "/api/v1/layouts/{id}", deleteHandler([st](const std::string& id) { return st->DeleteLayout(id); }));

  mux_.handle("GET", "/api/v1/snippets", listHandler([st] { return st->ListSnippets(); }));

  mux_.handle("POST", "/api/v1/snippets", [st](Exchange& ex, const PathParams&) -> Reply {
    auto s = decodeRecord(ex, &store::snippetFromJSON);
    if (!s) co_return invalidBody(ex.request);
    // validSnippet also trims the record in place, so what is stored and returned below is the
    // trimmed text.
    if (auto refusal = validSnippet(*s)) co_return jsonError(ex.request, *refusal, http::status::bad_request);
    // One clock reading serves both fields, so a new snippet has equal creation and update times.
    s->CreatedAt = s->UpdatedAt = base::Time::now();
    s->ID = base::newUUID();
    auto res = co_await sync::offload([&] { return st->CreateSnippet(*s); });
    if (!res) co_return internalError(ex.request, res.error());
    co_return jsonOK(ex.request, store::toJSON(*s));
  });

  mux_.handle("PUT", "/api/v1/snippets/{id}", [st](Exchange& ex, const PathParams& p) -> Reply {
    const std::string id = p.get("id");
    auto found = co_await sync::offload([&] { return st->GetSnippet(id); });
    if (!found) co_return notFound(ex.request);
    store::Snippet s = std::move(*found);
    auto body = decodeRecord(ex, &store::snippetFromJSON);
    if (!body) co_return invalidBody(ex.request);
    if (auto refusal = validSnippet(*body)) co_return jsonError(ex.request, *refusal, http::status::bad_request);
    // Unlike groups and layouts, every editable field is replaced. A missing title has already
    // been refused, while a missing description or instructions clears the stored text.
    s.Title = body->Title;
    s.Description = body->Description;
    s.Instructions = body->Instructions;
    s.SortOrder = body->SortOrder;
    s.UpdatedAt = base::Time::now();
    auto res = co_await sync::offload([&] { return st->UpdateSnippet(s); });
    if (!res) co_return internalError(ex.request, res.error());
    co_return jsonOK(ex.request, store::toJSON(s));
  });

  mux_.handle("DELETE", "/api/v1/snippets/{id}",
              deleteHandler([st](const std::string& id) { return st->DeleteSnippet(id); }));

  // Figures of the live terminals; a session not running here shows its stored status.
  mux_.handle("GET", "/api/v1/stats", [this, st](Exchange& ex, const PathParams&) -> Reply {
    // The rows follow the order of this list; sessions without a live terminal are included.
    auto all = co_await sync::offload([&] { return st->ListSessions(); });
    if (!all) co_return internalError(ex.request, all.error());
    json::array rows;
    rows.reserve(all->size());
    for (const auto& rec : *all) {
      stat row;
      row.SessionID = rec.ID;
      row.Status = rec.Status;
      if (auto live = pty_->Get(rec.ID)) {
        row.Status = std::string(live->Status());
        // One Throughput result supplies all the figures of a row.
        const auto t = live->Throughput();
        row.BytesRead = t.BytesRead;
        row.RingBytes = t.RingBytes;
        row.RingCapacity = t.RingCap;
        row.Seq = t.Seq;
        row.Frames = t.Frames;
        // Converting to a double count keeps the fraction: 1500 ms becomes 1.5 seconds.
        row.UptimeSeconds = std::chrono::duration<double>(t.Uptime).count();
      }
      rows.emplace_back(toJSON(row));
    }
    co_return jsonOK(ex.request, rows);
  });
}

}  // namespace tolvane::api
