/*
 * Builds the API's replies and turns request bodies into JSON values. Value and error replies both
 * pass through base::toJSONLine and server::jsonResponse, so they share one format. parseBody
 * yields a whole value or nothing. The readJSON overloads then copy that value into plain fields
 * and leave the destination untouched when they return false.
 */
#include "api/json.h"

#include "base/json.h"

namespace tolvane::api {

namespace http = server::http;

server::Response jsonOK(const server::Request& req, const json::value& v) {
  return server::jsonResponse(req, http::status::ok, base::toJSONLine(v));
}

server::Response jsonError(const server::Request& req, std::string_view message, http::status status) {
  json::object o;
  o["error"] = message;
  return server::jsonResponse(req, status, base::toJSONLine(o));
}

server::Response noContent(const server::Request& req) {
  server::Response res{http::status::no_content, req.version()};
  res.keep_alive(req.keep_alive());
  return res;
}

std::optional<json::value> parseBody(const server::Exchange& ex) {
  // The flag is tested as well as the size because a cut-off body can be exactly maxBodyBytes long
  // and so pass the size test.
  if (ex.bodyTooLarge || ex.request.body().size() > server::maxBodyBytes) return std::nullopt;
  json::parse_options opts;
  opts.max_depth = 1000;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  const std::string& body = ex.request.body();
  // write_some stops at the end of the first value, so whatever follows it is never looked at.
  p.write_some(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  if (!p.done()) {
    // A top-level number such as 12 could still gain digits, so only finish completes it; an empty
    // body fails here as incomplete.
    p.finish(ec);
    if (ec) return std::nullopt;
  }
  return p.release();
}

bool readJSON(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  const auto* s = v.if_string();
  if (!s) return false;
  out.assign(s->data(), s->size());
  return true;
}

bool readJSON(const json::value& v, bool& out) {
  if (v.is_null()) return true;
  const auto* b = v.if_bool();
  if (!b) return false;
  out = *b;
  return true;
}

bool readJSON(const json::value& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.to_number<double>();
  return true;
}

bool readJSON(const json::value& v, json::value& out) {
  out = v;
  return true;
}

}  // namespace tolvane::api
