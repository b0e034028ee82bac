/*
 * Registers the MCP tools that let an agent drive browser tabs, and turns the JSON answers behind
 * them into text or picture results. Apart from browser_open, each handler takes the same path:
 * resolveBrowser settles the session id, browserPath builds the target, browserDo sends the
 * request and hands back a JSON object, and the handler reads its fields. browser_open instead
 * passes the agent-control gate and asks the service to create the session. browser_act goes
 * through runSteps, which sends one request per step. Nothing is cached between calls, since the
 * endpoint file is read again for each request, and failures travel back as base::Result errors.
 */
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "agentmcp/decode.h"
#include "agentmcp/tools.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "endpoint/endpoint.h"

namespace tolvane::agentmcp {

namespace json = boost::json;

namespace {

// The promise made here is kept by resolveBrowser, which picks a session by itself when exactly
// one is open.
const char* const sessionHelp = "Browser session id. Omit if only one is open.";

ToolResult text(std::string t) { return {Content::textItem(std::move(t))}; }

// The session path of the browser endpoint: "/v1/sessions/{id}" + rest.
std::string browserPath(const std::string& id, const std::string& rest) {
  // The id is escaped so that it stays a single path segment: "b/1" with "/page" gives
  // "/v1/sessions/b%2F1/page". The rest is appended as it is, so a caller that adds a query must
  // escape its values first.
  return "/v1/sessions/" + escapeComponent(id) + rest;
}

// The steps browser_act knows, with the keys each request carries.
struct StepKind {
  // Matched against the step's "action" and also used as the last path segment of the request, so
  // the name here has to be the one the endpoint serves.
  std::string_view action;
  // The request body is built from exactly these keys; whatever else a step holds is left out. The
  // views point at string literals, which live as long as the program.
  std::vector<std::string_view> keys;
  std::string_view logKey;  // the key its log line shows; empty for wait
};

// Adding a row is enough to make runSteps accept a new action. The table is built once, on the
// first call, and stays constant, which lets runSteps keep a pointer to one of its rows.
const std::vector<StepKind>& stepKinds() {
  static const std::vector<StepKind> kinds = {
      {"navigate", {"url"}, "url"},      {"click", {"ref"}, "ref"},
      {"fill", {"ref", "value"}, "ref"}, {"select", {"ref", "value"}, "ref"},
      {"press", {"key"}, "key"},         {"wait", {"ref", "text", "urlIncludes", "timeoutMs"}, ""},
  };
  return kinds;
}

// Runs the steps in order and returns a log with one numbered line for each success, counting from
// 0. The first unknown or failed step ends the run; the steps before it have already taken effect
// in the page and are not undone. Either ending comes back as ordinary text, so the caller learns
// how far the run got.
std::string runSteps(const tools& t, Context& ctx, const std::string& id, const json::array& steps) {
  if (steps.empty()) return "No steps.";
  std::string log;
  for (size_t i = 0; i < steps.size(); ++i) {
    const json::value& step = steps[i];
    const json::value* action = member(step, "action");
    const StepKind* kind = nullptr;
    if (action && action->is_string()) {
      for (const auto& k : stepKinds()) {
        if (action->get_string() == k.action) kind = &k;
      }
    }
    // An unknown step is caught before its own request is sent, but after the earlier steps have
    // run, because the list is not checked up front.
    if (!kind) {
      // A string is shown as it was given; anything else goes through plainValue, which also takes
      // the null pointer of a step without an action and gives "<nil>".
      std::string name = action && action->is_string() ? std::string(action->get_string()) : plainValue(action);
      log += base::sprintf("%zu: unknown action %s\n", i, base::quote(name).c_str());
      return log + "\nStopped at an unknown step.";
    }
    json::object body;
    for (auto key : kind->keys) {
      const json::value* v = member(step, key);
      // A key the step lacks is sent as an explicit null, so each action has a body of fixed
      // shape. A wait with only text "done" and timeoutMs 500 is sent with ref and urlIncludes set
      // to null.
      body[key] = v ? *v : json::value(nullptr);
    }
    std::string action_name(kind->action);
    // An empty logKey is what marks wait. Another kind added without a logKey would be treated as
    // a wait here, and have its answer decoded and searched for "met".
    bool isWait = kind->logKey.empty();
    // Only a wait has its answer decoded, since that is the one answer this function reads. For
    // the other actions the status decides, and an empty body still counts as success.
    auto answer = t.browserDo(ctx, "POST", browserPath(id, "/" + action_name), json::value(std::move(body)), isWait);
    if (answer) {
      if (isWait) {
        // A wait that runs out is not a failure: the step is logged as timed out and the run goes
        // on. Only a "met" that reads as true counts as met.
        auto met = flagField(*answer, "met", true);
        log += base::sprintf("%zu: wait %s\n", i, met && *met ? "met" : "timed out");
      } else {
        log += base::sprintf("%zu: %s %s\n", i, action_name.c_str(), plainValue(member(step, kind->logKey)).c_str());
      }
      continue;
    }
    // A failed step gets two lines, first what was tried and then why it failed: "0: select 7" and
    // "0: select failed: no such page (404)". A wait has no key to show and gets only the second.
    if (!kind->logKey.empty()) {
      log += base::sprintf("%zu: %s %s\n", i, action_name.c_str(), plainValue(member(step, kind->logKey)).c_str());
    }
    log += base::sprintf("%zu: %s failed: %s\n", i, action_name.c_str(), answer.error().text().c_str());
    return log + "\nStopped at the failed step.";
  }
  return log;
}

}  // namespace

// Finds agent-api.json in the directory of the service's endpoint file. "/run/t/endpoint.json"
// gives "/run/t/agent-api.json", and a bare "endpoint.json" gives "./agent-api.json". An empty
// result means there is no endpoint file to start from, which browserDo reports as an error.
std::string tools::browserEndpointFile() const {
  if (service.EndpointFile.empty()) return "";
  auto slash = service.EndpointFile.rfind('/');
  std::string dir = slash == std::string::npos ? "." : service.EndpointFile.substr(0, slash == 0 ? 1 : slash);
  // For a file directly under the root, dir is "/" itself, and joining it with another slash would
  // give "//agent-api.json".
  return dir == "/" ? "/agent-api.json" : dir + "/agent-api.json";
}

// Sends one request to the browser endpoint and returns its answer, which is a JSON object
// whenever the call succeeds. With decode false the body does not have to hold JSON. The endpoint
// file is read on each call, so a new address or token takes effect with the next request, without
// a restart.
base::Result<json::value> tools::browserDo(Context& ctx, const std::string& method, const std::string& path,
                                           const std::optional<json::value>& body, bool decode) const {
  std::string file = browserEndpointFile();
  if (file.empty()) {
    return base::Error("browser tools need Tolvane's endpoint file, which a session started outside Tolvane does not have");
  }
  auto ep = endpoint::Read(file);
  // A missing file and one without a token both end here, with the same advice to the user.
  if (!ep) return base::Error("no browser sessions are reachable: turn on browser sessions in Settings, Experimental");
  HTTPRequest req;
  req.method = method;
  // The two parts are joined with nothing between them, so path must begin with a slash and
  // already be escaped.
  req.url = ep->URL + path;
  req.headers = {{"X-Tolvane-Token", ep->Token}};
  if (body) {
    req.body = base::toJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The limit is set per request, so a browser_act call with many steps can take longer in all
  // than browserTimeout.
  req.timeout = browserTimeout;
  req.maxBody = maxBrowserAnswer;
  auto reply = fetch(ctx, req);
  if (!reply) return base::Error::wrap("could not reach Tolvane's browser", reply.error());
  // Any status from 300 up is a refusal, worded from the answer: a 403 with the error "the Read
  // tier is off" becomes "the Read tier is off (403)".
  if (reply->status >= 300) return refusal(*reply);
  auto v = decodeAnswer(*reply, decode);
  if (!v) return v.error();
  // Checked once here, so the handlers can look up members without testing the type of the answer
  // itself.
  if (auto st = wantObject(*v); !st) return st.error();
  return v;
}

// Turns the optional session argument into an id. A given id is returned unchanged and without
// asking whether it is open, which saves a request and leaves it to the endpoint to refuse an
// unknown one. Blank text such as "  " counts as not given; then the open sessions are listed, and
// none or several is an error, because guessing could act on the wrong page.
base::Result<std::string> tools::resolveBrowser(Context& ctx, const std::string& session) const {
  if (!base::trimSpace(session).empty()) return session;
  auto v = browserDo(ctx, "GET", "/v1/sessions");
  if (!v) return v.error();
  // The last argument lets the key match in any case, so "Sessions" is found too.
  const json::value* list = member(*v, "sessions", true);
  std::vector<std::string> ids;
  // A missing or null list means no open sessions and falls through to the message below, while a
  // value of another type is reported as a decoding error.
  if (list && !list->is_null()) {
    if (!list->is_array()) return base::Error("json: cannot decode \"sessions\": want array");
    for (const auto& id : list->get_array()) {
      if (!id.is_string()) return base::Error("json: cannot decode \"sessions\": want a list of strings");
      ids.emplace_back(id.get_string());
    }
  }
  if (ids.empty()) return base::Error("no browser sessions are open in Tolvane");
  if (ids.size() > 1) {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ", ") + id;
    // The ids are part of the message so that the agent can call again with one of them.
    return base::Error("several browser sessions are open, name one: " + joined);
  }
  return ids.front();
}

// Adds the tools to the server. Each handler holds its own copy of the shared pointer, which keeps
// the tools object alive for as long as the server can call it.
void registerBrowserTools(MCPServer& server, std::shared_ptr<const tools> t) {
  // Shared by the tools that act on an existing session. The true marks the argument as one that
  // may be left out; the handlers then read it as blank and resolveBrowser chooses.
  Field session{"session", FieldType::String, true, sessionHelp};

  server.AddTool({"browser_open",
                  "Open a new browser tab (a browser session) at a URL, in your group unless you name another. It "
                  "becomes the shown tab so it can be driven, and returns the new session id the other browser tools "
                  "take. Needs agent control on (Settings, Experimental) to start the session, and the Act tier to "
                  "then drive it.",
                  {{"url", FieldType::String, false, "the address to open, http or https; a bare host is taken as https"},
                   {"title", FieldType::String, true, "the tab's name; defaults to the address"},
                   {"group_id", FieldType::String, true, "defaults to your own group"}},
                  [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
                    // The gate is checked first, so nothing is created while agent control is off.
                    if (auto st = t->requireOn(ctx); !st) return st.error();
                    // Arguments that were not given are sent as empty strings rather than left
                    // out: with only a url, title and group_id go as "".
                    json::object body{{"kind", "browser"},
                                      {"url", argText(a, "url")},
                                      {"title", argText(a, "title")},
                                      {"group_id", argText(a, "group_id")}};
                    auto v = t->service.request(ctx, "POST", "/api/v1/sessions", json::value(std::move(body)));
                    if (!v) return v.error();
                    if (auto st = wantObject(*v); !st) return st.error();
                    auto id = textField(*v, "id");
                    if (!id) return id.error();
                    auto url = textField(*v, "url");
                    if (!url) return url.error();
                    return text("opened browser tab " + *id + " at " + *url);
                  }});

  server.AddTool(
      {"browser_read_page",
       "Read the text of a page open in a Tolvane browser session, as rendered after its JavaScript has "
       "run. Use this instead of fetching the URL: a single-page app fetched directly returns an empty "
       "shell, and this page is already signed in as the user. Needs the Read tier in Settings.",
       {session, {"selector", FieldType::String, true, "Optional CSS selector to read instead of the whole page."}},
       [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
         auto id = t->resolveBrowser(ctx, argText(a, "session"));
         if (!id) return id.error();
         std::string path = browserPath(*id, "/page");
         // Escaping keeps a selector in one query value: "div > a&b" becomes "div%20%3E%20a%26b",
         // where a bare & would start another parameter. An empty selector leaves the query off
         // and reads the whole page.
         if (auto sel = argText(a, "selector"); !sel.empty()) path += "?selector=" + escapeComponent(sel);
         auto v = t->browserDo(ctx, "GET", path);
         if (!v) return v.error();
         auto url = textField(*v, "url", true);
         if (!url) return url.error();
         auto title = textField(*v, "title", true);
         if (!title) return title.error();
         auto body = textField(*v, "text", true);
         if (!body) return body.error();
         auto truncated = flagField(*v, "truncated", true);
         if (!truncated) return truncated.error();
         std::string out = "# " + *title + "\n" + *url + "\n\n" + *body;
         // Tells the agent that the text was cut, so that it does not take the end of the text for
         // the end of the page.
         if (*truncated) out += "\n\n[truncated]";
         return text(out);
       }});

  server.AddTool({"browser_console",
                  "What a page in a Tolvane browser session logged, and anything that failed to load. Use this to "
                  "diagnose a page you are working on. Needs the Read tier.",
                  {session, {"errors_only", FieldType::Boolean, true, "Only errors, not warnings and logs."}},
                  [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
                    auto id = t->resolveBrowser(ctx, argText(a, "session"));
                    if (!id) return id.error();
                    std::string path = browserPath(*id, "/console");
                    // The endpoint does the filtering; this handler prints whatever entries come
                    // back.
                    if (argFlag(a, "errors_only")) path += "?level=error";
                    auto v = t->browserDo(ctx, "GET", path);
                    if (!v) return v.error();
                    const json::value* entries = member(*v, "entries", true);
                    std::vector<std::string> lines;
                    if (entries && !entries->is_null()) {
                      if (!entries->is_array()) return base::Error("json: cannot decode \"entries\": want array");
                      for (const auto& e : entries->get_array()) {
                        if (auto st = wantObject(e); !st) return st.error();
                        auto level = textField(e, "level", true);
                        if (!level) return level.error();
                        auto msg = textField(e, "text", true);
                        if (!msg) return msg.error();
                        auto source = textField(e, "source", true);
                        if (!source) return source.error();
                        auto line = intField(e, "line", true);
                        if (!line) return line.error();
                        std::string l = "[" + *level + "] " + *msg;
                        // The line number is shown only together with a source: "app.js" and 12
                        // give " (app.js:12)", while an empty source drops both, so a line of 0 is
                        // not printed.
                        if (!source->empty()) l += " (" + *source + ":" + std::to_string(*line) + ")";
                        lines.push_back(std::move(l));
                      }
                    }
                    // With errors_only this also answers for a page that logged messages but no
                    // errors.
                    if (lines.empty()) return text("Nothing logged since this page loaded.");
                    std::string out;
                    for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
                    return text(out);
                  }});

  server.AddTool({"browser_screenshot",
                  "A picture of a page open in a Tolvane browser session. A session that is not the one on screen has "
                  "stopped painting, and the result says so. Needs the Read tier.",
                  {session},
                  [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
                    auto id = t->resolveBrowser(ctx, argText(a, "session"));
                    if (!id) return id.error();
                    auto v = t->browserDo(ctx, "GET", browserPath(*id, "/screenshot"));
                    if (!v) return v.error();
                    auto onScreen = flagField(*v, "onScreen", true);
                    if (!onScreen) return onScreen.error();
                    auto png = textField(*v, "png", true);
                    if (!png) return png.error();
                    auto bytes = base::decodeBase64(*png);
                    // The picture arrives as base64 text, and text that does not decode ends the
                    // call with an error instead of an image item.
                    if (!bytes) return base::Error("the screenshot was not valid image data");
                    ToolResult r;
                    // The note goes before the image, and an image that may be stale is still
                    // returned, with the note as the only sign of it.
                    r.push_back(Content::textItem(*onScreen ? "The page on screen."
                                                            : "This session is not the one on screen, so it has stopped "
                                                              "painting: this image may be stale."));
                    r.push_back(Content::imageItem(std::move(*bytes), "image/png"));
                    return r;
                  }});

  server.AddTool({"browser_snapshot",
                  "A compact accessibility snapshot of a page in a Tolvane browser session: the interactive elements "
                  "as {ref, role, name}. Use the ref with browser_act to click or fill. Read this before acting; it is "
                  "cheaper than a screenshot and the refs are how you target elements. Needs the Read tier.",
                  {session},
                  [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
                    auto id = t->resolveBrowser(ctx, argText(a, "session"));
                    if (!id) return id.error();
                    auto v = t->browserDo(ctx, "GET", browserPath(*id, "/snapshot"));
                    if (!v) return v.error();
                    auto url = textField(*v, "url", true);
                    if (!url) return url.error();
                    // This newline and the one that starts each node line leave a blank line
                    // between the address and the list.
                    std::string out = *url + "\n";
                    const json::value* nodes = member(*v, "nodes", true);
                    size_t count = 0;
                    if (nodes && !nodes->is_null()) {
                      if (!nodes->is_array()) return base::Error("json: cannot decode \"nodes\": want array");
                      for (const auto& n : nodes->get_array()) {
                        if (auto st = wantObject(n); !st) return st.error();
                        auto ref = intField(n, "ref", true);
                        if (!ref) return ref.error();
                        auto role = textField(n, "role", true);
                        if (!role) return role.error();
                        auto name = textField(n, "name", true);
                        if (!name) return name.error();
                        auto value = textField(n, "value", true);
                        if (!value) return value.error();
                        // The name is printed without escaping its quotes, so a button named Go
                        // "now" reads as [1] button "Go "now"".
                        out += "\n[" + std::to_string(*ref) + "] " + *role + " \"" + *name + "\"";
                        if (!value->empty()) out += " = " + *value;
                        ++count;
                      }
                    }
                    // A count is needed because out already holds the address and cannot show by
                    // itself that the list was empty.
                    if (count == 0) out += "\n(no interactive elements found)";
                    return text(out);
                  }});

  server.AddTool(
      {"browser_extract",
       "Read several values from a page in one call, as {name: cssSelector}. Returns {name: text} for each. "
       "Faster than the whole page when you know what you want. Needs the Read tier.",
       {session, {"queries", FieldType::StringMap, false, "Map of result name to CSS selector."}},
       [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
         auto id = t->resolveBrowser(ctx, argText(a, "session"));
         if (!id) return id.error();
         // Without the argument an empty map is sent, so the request body has "queries" in either
         // case.
         json::value queries = a.contains("queries") ? a.at("queries") : json::value(json::object{});
         auto v = t->browserDo(ctx, "POST", browserPath(*id, "/extract"), json::value(json::object{{"queries", queries}}));
         if (!v) return v.error();
         const json::value* values = member(*v, "values", true);
         if (values && !values->is_null() && !values->is_object()) {
           return base::Error("json: cannot decode \"values\": want object");
         }
         // One value that is not a string refuses the whole answer. A missing or null "values"
         // skips this check and is given back as null.
         if (values && values->is_object()) {
           for (const auto& kv : values->get_object()) {
             if (!kv.value().is_string()) return base::Error("json: cannot decode \"values\": want a map of strings");
           }
         }
         // The result is printed with its keys sorted, so the order can differ from that of the
         // answer: z then a is shown as a then z.
         return text(values ? indentedJSON(*values) : std::string("null"));
       }});

  server.AddTool(
      {"browser_act",
       "Do a sequence of actions in one call: navigate, click, fill, select, press, wait. Each step is "
       "{action, ...}: {action:'navigate',url} | {action:'click',ref} | {action:'fill',ref,value} | "
       "{action:'select',ref,value} | {action:'press',key} | {action:'wait',ref?|text?|urlIncludes?,"
       "timeoutMs?}. The fast path: one call does the whole interaction. Needs the Act tier and the origin "
       "on the allowlist. Get refs from browser_snapshot first.",
       {session, {"steps", FieldType::ObjectList, false, "Ordered steps, each an object with an 'action' and its fields."}},
       [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
         auto id = t->resolveBrowser(ctx, argText(a, "session"));
         if (!id) return id.error();
         // Both branches of the choice below must be lvalues of the same type for runSteps to get
         // a reference without a copy. Steps that are missing or not an array become this empty
         // list and give "No steps.".
         static const json::array none;
         const json::value* steps = a.if_contains("steps");
         return text(runSteps(*t, ctx, *id, steps && steps->is_array() ? steps->get_array() : none));
       }});

  server.AddTool(
      {"browser_eval",
       "Run JavaScript in a page in a Tolvane browser session and return the result. The fast path for bulk "
       "reads and manipulation. Needs the Script switch on and the origin on the allowlist; its natural "
       "home is your own localhost or dev server. Every call is logged. Prefer browser_snapshot + "
       "browser_act for ordinary actions.",
       {session, {"js", FieldType::String, false, "JavaScript to run in the page. Its value is returned."}},
       [t](Context& ctx, const json::object& a) -> base::Result<ToolResult> {
         auto id = t->resolveBrowser(ctx, argText(a, "session"));
         if (!id) return id.error();
         auto v = t->browserDo(ctx, "POST", browserPath(*id, "/eval"), json::value(json::object{{"js", argText(a, "js")}}));
         if (!v) return v.error();
         auto err = textField(*v, "error", true);
         if (!err) return err.error();
         // An error raised by the script is a normal result, because the call itself worked. It is
         // tested before the result, since such an answer may also carry a null result.
         if (!err->empty()) return text("Error: " + *err);
         const json::value* result = member(*v, "result", true);
         // A string is returned bare, without JSON quotes, so the text ok reads as ok. Other
         // values are printed as JSON, and a missing result as null.
         if (result && result->is_string()) return text(std::string(result->get_string()));
         return text(result ? indentedJSON(*result) : std::string("null"));
       }});
}

}  // namespace tolvane::agentmcp
