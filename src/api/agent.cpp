/*
 * Serves the agent side of the HTTP API: the agent-control switch, typing into a session, reading
 * its screen and its status. The input, screen and status routes are wrapped by agentOnly, which
 * refuses with 403 while the switch is off. Creating a session on behalf of an agent goes through
 * authoriseAgentCreate, which checks the caller, limits its children and fills in the request
 * before the session is made. Input is handed to the session's queue with a callback, and the
 * request waits for that callback or a time limit, whichever comes first.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <mutex>
#include <optional>
#include <vector>

#include "api/handler.h"
#include "api/json.h"
#include "api/sessions_shared.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "pty/manager.h"
#include "pty/session.h"
#include "store/store.h"
#include "sync/offload.h"
#include "sync/oneshot.h"

namespace tolvane::api {

namespace {

namespace http = server::http;

// In bytes and inclusive: 65536 pass, 65537 get a 413. The Enter is a piece of its own and does
// not count.
constexpr std::size_t maxInput = 65536;
constexpr std::chrono::milliseconds enterGap{50};
// A larger count is lowered to this and not refused, so 5000 answers with 2000 lines.
constexpr int maxScreenLines = 2000;
// How long an input waits for its terminal to take it before the answer says it does not.
constexpr std::chrono::seconds inputLimit{3};
// One text for three cases: the queue refuses the input, the queued input later ends as full, or
// the time limit passes.
constexpr std::string_view notReadingMessage = "the session is not reading its input";

// The outcome of one queued input, set on the session's input thread and read by the request.
struct inputOutcome {
  std::mutex mu;  // guards st
  std::optional<base::Status> st;
  sync::OneShot done;

  void set(base::Status s) {
    {
      // The result is stored before done fires, so whoever is woken finds it. The inner block
      // releases the lock first, so the woken reader does not run into it.
      std::lock_guard l(mu);
      st = std::move(s);
    }
    done.fire();
  }
  // Empty as long as the input thread has not reported; the input route takes that to mean the
  // time limit came first.
  std::optional<base::Status> get() {
    std::lock_guard l(mu);
    return st;
  }
};

server::Response agentOff(const server::Request& req) { return jsonError(req, agentOffMessage, http::status::forbidden); }

// An unknown id and a session the manager does not hold get the same 404. A session whose process
// has ended but which is still held does not come here.
server::Response notLive(const server::Request& req) {
  return jsonError(req, "session not found or not running", http::status::not_found);
}

// The first value of query parameter `key`, or nullopt when absent.
std::optional<std::string> queryValue(const server::Request& req, std::string_view key) {
  auto u = boost::urls::parse_origin_form(req.target());
  // A target that cannot be parsed counts as a missing parameter.
  if (!u) return std::nullopt;
  auto params = u->params();
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  // The value is already percent-decoded, and the first of repeated keys wins:
  // "lines=2000&lines=3" gives 2000.
  return std::string((*it).value);
}

// "lines": absent or empty is 0; otherwise a decimal integer of at least 0, capped.
std::optional<int> parseLines(const std::optional<std::string>& raw) {
  // Two levels of "nothing": a missing or empty parameter is the valid value 0, while nullopt as
  // the result means malformed and leads to a 400.
  if (!raw || raw->empty()) return 0;
  std::string_view s = *raw;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Both tests are needed: "1.5" parses as 1 but stops at the point, and a number too large for 64
  // bits reports an error instead of being capped.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (negative && n != 0) return std::nullopt;
  // Capped while still 64 bits wide, so 5000000000 becomes 2000 and is not cut off by the
  // conversion to int.
  return static_cast<int>(std::min<std::int64_t>(n, maxScreenLines));
}

// The difference is taken in whole nanoseconds and only then divided, which keeps the fraction:
// 4250000000 ns gives 4.25.
double secondsSince(const base::Time& t) {
  const auto now = base::Time::now();
  return static_cast<double>(now.unixNanos() - t.unixNanos()) / 1e9;
}

}  // namespace

// Empty means go ahead; a value is the refusal to send. The switch is read on each call, so
// turning it off applies from the next request.
std::optional<server::Response> Handler::authoriseAgentChange(const Exchange& ex) const {
  if (!agentControl_.load()) return agentOff(ex.request);
  return std::nullopt;
}

// The returned lambda is a coroutine that reads h and this out of its closure, so the stored
// handler has to stay alive until the reply is finished.
RouteHandler Handler::agentOnly(RouteHandler h) const {
  return [this, h = std::move(h)](Exchange& ex, const PathParams& p) -> Reply {
    if (auto refusal = authoriseAgentChange(ex)) co_return std::move(*refusal);
    co_return co_await h(ex, p);
  };
}

// Empty means the create may go on, with body, cols and rows already adjusted in place; otherwise
// the response is the refusal. All refusals come before the first change to the body.
boost::asio::awaitable<std::optional<server::Response>> Handler::authoriseAgentCreate(
    const Exchange& ex, const std::string& caller, store::Session& body, std::uint16_t& cols, std::uint16_t& rows) const {
  if (auto refusal = authoriseAgentChange(ex)) co_return std::move(*refusal);
  if (!pty_->Get(caller)) co_return jsonError(ex.request, "the calling session is not running", http::status::forbidden);
  auto all = co_await sync::offload([this] { return store_->ListSessions(); });
  if (!all) co_return jsonError(ex.request, all.error().text(), http::status::internal_server_error);

  // Points into the list held by `all`, so that list must stay unchanged while self is in use.
  const store::Session* self = nullptr;
  std::size_t children = 0;
  for (const auto& rec : *all) {
    if (rec.ID == caller) self = &rec;
    // Counts stored records without asking whether they still run, so browser pages and ended
    // children use up the allowance too.
    if (parentOf(rec) == caller) ++children;
  }
  // Tested before the new session exists, so with a limit of 25 the 25th child sees 24 and passes,
  // and the 26th sees 25 and is refused.
  if (children >= maxChildren) {
    co_return jsonError(ex.request, "too many sessions started by agents; close some first",
                        http::status::too_many_requests);
  }
  // A caller that runs but has no stored record passes no defaults on; its lineage line is still
  // written below.
  if (self) {
    if (body.GroupID.empty()) body.GroupID = self->GroupID;
    if (body.WorkDir.empty()) body.WorkDir = self->WorkDir;
  }

  // The lineage line names this caller alone: whatever parent the request claimed is dropped.
  std::string env;
  // The trimmed copy serves only for the test; lines that are kept go out as written. "A=1\n
  // TOLVANE_PARENT=x\n\nB=2\n" becomes "A=1\nB=2\n" before the caller's own line is added at the
  // end.
  for (auto line : base::split(body.EnvVars, '\n')) {
    auto t = base::trimSpace(line);
    if (t.empty() || base::startsWith(t, parentKey)) continue;
    env.append(line).push_back('\n');
  }
  env.append(parentKey).append(caller);
  body.EnvVars = std::move(env);

  // One missing side replaces both, so 80 by 0 becomes the default size and not 80 by the default
  // rows.
  if (cols == 0 || rows == 0) {
    cols = defaultCols;
    rows = defaultRows;
  }
  co_return std::nullopt;
}

void Handler::agentRoutes() {
  mux_.handle("GET", "/api/v1/agent-control", [this](Exchange& ex, const PathParams&) -> Reply {
    co_return jsonOK(ex.request, base::sortedObject({{"enabled", agentControl_.load()}}));
  });

  mux_.handle("PUT", "/api/v1/agent-control", [this](Exchange& ex, const PathParams&) -> Reply {
    // Starts as false, so a body without the key switches agent control off. A body that cannot be
    // decoded returns before the store and leaves the switch as it was.
    bool enabled = false;
    server::Response reply;
    if (!decodeFields(reply, ex, field("enabled", enabled))) co_return reply;
    agentControl_.store(enabled);
    co_return jsonOK(ex.request, base::sortedObject({{"enabled", enabled}}));
  });

  // The text and its Enter go out as one unit through the session's input queue (nothing comes
  // between them), the Enter a moment after the text so programs that read input in bursts see it
  // as a key press, not pasted text. A session that does not take its input gets a clear answer
  // within inputLimit, and what it did not take is withdrawn, so retries never pile up.
  mux_.handle("POST", "/api/v1/sessions/{id}/input", agentOnly([this](Exchange& ex, const PathParams& p) -> Reply {
                std::string text;
                bool enter = false;
                server::Response reply;
                if (!decodeFields(reply, ex, field("text", text), field("enter", enter))) co_return reply;
                if (text.empty() && !enter) co_return jsonError(ex.request, "nothing to send", http::status::bad_request);
                if (text.size() > maxInput)
                  co_return jsonError(ex.request, "text is too long", http::status::payload_too_large);
                const std::string id = p.get("id");
                auto live = pty_->Get(id);
                if (!live) co_return notLive(ex.request);
                // A session can still be held by the manager after its process ended; that is a
                // conflict and not a 404.
                if (live->Done().fired()) {
                  co_return jsonError(ex.request, "the session's process has exited", http::status::conflict);
                }
                auto notReading = [&] { return jsonError(ex.request, notReadingMessage, http::status::conflict); };

                std::vector<pty::InputPiece> pieces;
                if (!text.empty()) pieces.push_back(pty::InputPiece{std::chrono::milliseconds(0), std::move(text)});
                // The delay depends on whether a text piece went in before: with text the Enter
                // waits 50 ms, alone it goes out at once. The test is on pieces because text has
                // been moved from by now.
                if (enter) pieces.push_back(pty::InputPiece{pieces.empty() ? std::chrono::milliseconds(0) : enterGap, "\r"});
                // Shared with the callback, which may still fire after the time limit has passed
                // and this request has been answered.
                auto outcome = std::make_shared<inputOutcome>();
                auto ticket = live->Queue(std::move(pieces), [outcome](base::Status st) { outcome->set(std::move(st)); });
                if (!ticket) {
                  if (pty::isInputFull(ticket.error())) co_return notReading();
                  co_return jsonError(ex.request, ticket.error().text(), http::status::internal_server_error);
                }

                using namespace boost::asio::experimental::awaitable_operators;
                boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, inputLimit);
                // Ends with whichever finishes first and cancels the other.
                co_await (outcome->done.wait() || limit.async_wait(boost::asio::use_awaitable));
                // The decision rests on the stored outcome and not on which wait won, so a result
                // that arrives together with the timer still counts.
                std::optional<base::Status> st = outcome->get();
                if (!st) {
                  // Still waiting for the terminal: take back what it has not taken. Bytes already handed to
                  // it stay there, as with any terminal.
                  live->Withdraw(*ticket);
                  co_return notReading();
                }
                if (st->ok()) co_return noContent(ex.request);
                if (pty::isInputFull(st->error())) co_return notReading();
                // Asked again because the process may have ended while the input was waiting; that
                // is a 409 and not an internal error.
                if (live->Done().fired()) {
                  co_return jsonError(ex.request, "the session's process has exited", http::status::conflict);
                }
                co_return jsonError(ex.request, st->error().text(), http::status::internal_server_error);
              }));

  mux_.handle(
      "GET", "/api/v1/sessions/{id}/screen", agentOnly([this](Exchange& ex, const PathParams& p) -> Reply {
        auto live = pty_->Get(p.get("id"));
        if (!live) co_return notLive(ex.request);
        const auto raw = queryValue(ex.request, "lines");
        const auto lines = parseLines(raw);
        if (!lines) co_return jsonError(ex.request, "lines must be a positive number", http::status::bad_request);
        // 0 selects the visible screen, any other count the text of that many lines.
        const int n = *lines;
        // The screen's readers wait for its apply thread to catch up.
        std::string text =
            co_await sync::offloadTerminal([&] { return n == 0 ? live->Screen().Visible() : live->Screen().Text(n); });
        // Size and status are read after the text, so a change in between can show up here before
        // it shows in the text.
        const auto [cols, rows] = live->Size();
        co_return jsonOK(
            ex.request,
            base::sortedObject(
                {{"cols", cols}, {"rows", rows}, {"status", std::string(live->Status())}, {"text", std::move(text)}}));
      }));

  mux_.handle("GET", "/api/v1/sessions/{id}/status", agentOnly([this](Exchange& ex, const PathParams& p) -> Reply {
                auto live = pty_->Get(p.get("id"));
                if (!live) co_return notLive(ex.request);
                // Copied once, so "running" and "status" in the same answer cannot contradict each
                // other.
                const std::string status(live->Status());
                auto last = live->LastOutput();
                // A session that has printed nothing yet counts as idle since it was created.
                if (last.isZero()) last = live->CreatedAt;
                co_return jsonOK(ex.request, base::sortedObject({{"idle_seconds", secondsSince(last)},
                                                                 {"running", status != pty::kStatusDead},
                                                                 {"status", status}}));
              }));
}

}  // namespace tolvane::api
