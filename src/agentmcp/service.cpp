/*
 * Sends the tools' requests to the Tolvane HTTP service and turns each reply into a JSON value or
 * an error. The address and token are looked up for every request, from the endpoint file when it
 * can be read. A status of 300 or more becomes an error that carries the number in its cause
 * chain, where apiStatus finds it again. The remaining helpers build escaped session paths and
 * pick a parent out of environment text.
 */
#include "agentmcp/service.h"

#include <boost/beast/http/status.hpp>
#include <boost/json/parse.hpp>
#include <cstdlib>

#include "base/json.h"
#include "base/text.h"
#include "endpoint/endpoint.h"

namespace tolvane::agentmcp {

namespace {
// Identifies APIError values so their status can be read back.
const base::Sentinel apiErrorKind{"api error"};
}  // namespace

std::string APIError::text() const { return Message + " (" + std::to_string(Status) + ")"; }

// The status travels in the error's cause chain as a sentinel-tagged inner error whose text is the
// number, so a plain base::Error can carry it.
base::Error apiError(int status, std::string message) {
  APIError a{status, std::move(message)};
  base::Error inner = base::Error::of(apiErrorKind);
  // For status 404 the chain reads "message (404)", then "404", then the sentinel.
  base::Error code = base::Error::wrapping(std::to_string(status), std::move(inner));
  return base::Error::wrapping(a.text(), std::move(code));
}

// Returns 0 for an error that carries no status. Further wrapping on the outside does no harm,
// since the walk goes down the chain.
int apiStatus(const base::Error& e) {
  if (!e.is(apiErrorKind)) return 0;
  for (const base::Error* c = &e; c; c = c->cause()) {
    // Stops at the link directly above the innermost error, whose text is the bare number.
    if (c->cause() && c->cause()->is(apiErrorKind) && !c->cause()->cause()) return std::atoi(c->text().c_str());
  }
  return 0;
}

std::string reasonPhrase(int status) {
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  if (s == boost::beast::http::status::unknown) return "";
  return std::string(boost::beast::http::obsolete_reason(s));
}

// Prefers the body's "error" string; a body that is not JSON falls back to the reason phrase, so
// an HTML page with status 502 gives "Bad Gateway (502)".
base::Error refusal(const HTTPReply& reply) {
  std::string message;
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  if (!ec && v.is_object()) {
    if (auto* e = v.as_object().if_contains("error"); e && e->is_string()) message = std::string(e->as_string());
  }
  if (message.empty()) message = reasonPhrase(reply.status);
  return apiError(reply.status, std::move(message));
}

std::pair<std::string, std::string> Service::address() const {
  if (!EndpointFile.empty()) {
    auto ep = endpoint::Read(EndpointFile);
    // A failed read is not reported; the fixed URL and token are used instead.
    if (ep) return {ep->URL, ep->Token};
  }
  return {URL, Token};
}

base::Result<boost::json::value> Service::request(Context& ctx, const std::string& method, const std::string& path,
                                                  const std::optional<boost::json::value>& body, bool decode) const {
  auto [base, token] = address();
  HTTPRequest req;
  req.method = method;
  req.url = base + path;
  req.headers = {{"X-Tolvane-Token", token}, {"X-Tolvane-Session", Session}};
  // Tests for presence, not content: a body holding JSON null is still sent, as null.
  if (body) {
    req.body = base::toJSON(*body);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  req.timeout = serviceTimeout;
  req.maxBody = maxServiceAnswer;
  auto reply = fetch(ctx, req);
  if (!reply) return base::Error::wrap("could not reach Tolvane", reply.error());
  if (reply->status >= 300) return refusal(*reply);
  return decodeAnswer(*reply, decode);
}

base::Result<boost::json::value> decodeAnswer(const HTTPReply& reply, bool decode) {
  // An empty body is a valid answer and gives null, as does an answer the caller does not want
  // decoded.
  if (!decode || reply.body.empty()) return boost::json::value(nullptr);
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  if (ec) return base::Error("invalid JSON in the answer: " + ec.message());
  return v;
}

std::string escapeComponent(const std::string& s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so bytes above 127 stay valid indexes into the hex table; "a/b" becomes "a%2Fb".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

base::Result<std::string> sessionPath(const std::string& id, const std::string& rest) {
  if (base::trimSpace(id).empty()) return base::Error("session_id is required");
  // Only the id is escaped; rest is appended as it is.
  return "/api/v1/sessions/" + escapeComponent(id) + rest;
}

// The first matching line wins, with surrounding blanks removed; no match gives an empty string.
std::string parentFrom(const std::string& envVars) {
  static constexpr std::string_view key = "TOLVANE_PARENT=";
  for (auto line : base::split(envVars, '\n')) {
    line = base::trimSpace(line);
    if (base::startsWith(line, key)) return std::string(line.substr(key.size()));
  }
  return "";
}

}  // namespace tolvane::agentmcp
