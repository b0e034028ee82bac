/*
 * Builds whole replies that echo the request's version and keep-alive wish, which the server may
 * still override.
 */
#include "server/http.h"

#include <boost/beast/http/field.hpp>

namespace tolvane::server {

Response textResponse(const Request& req, http::status status, std::string_view message) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  std::string body{message};
  body += '\n';
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  // Needs the final body to compute Content-Length: "404 page not found" plus newline gives 19.
  res.prepare_payload();
  return res;
}

Response jsonResponse(const Request& req, http::status status, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = std::move(body);
  // Depends on the version set above: HTTP/1.1 persists by default, 1.0 does not.
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

}  // namespace tolvane::server
