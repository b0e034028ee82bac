#pragma once
// The access guard: every request must come from a loopback Host, from the service's own origin,
// carry the service's token, and send bodies only as JSON. A token given once in a URL is turned
// into a cookie so that the page can drop it from the address bar.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/http.h"

namespace tolvane::api {

// Name of the cookie, header and query parameter that carry the token.
inline constexpr std::string_view tokenCookie = "tolvane_token";
inline constexpr std::string_view tokenHeader = "X-Tolvane-Token";
inline constexpr std::string_view tokenParam = "token";

// A fresh access token: 32 bytes from the OS random source as unpadded base64url (43 characters).
base::Result<std::string> NewToken();

// True for "localhost" (case-sensitive) or a loopback IP address (127.0.0.0/8, ::1), with any
// port and surrounding brackets removed first. Empty is false.
bool isLoopbackHost(std::string_view host);

class Guard {
 public:
  // `boundAddr` is the listener's address as "host:port" ("[::1]:port" for IPv6). When it cannot
  // be split into host and port, no Origin header is allowed.
  Guard(std::string token, std::string_view boundAddr);

  const std::string& token() const { return token_; }
  const std::set<std::string>& origins() const { return origins_; }

  // True when `candidate` is not empty and equals the token, in time that does not depend on
  // where the two differ.
  bool matches(std::string_view candidate) const;
  // True when the cookie, the header or the query parameter (tried in that order) holds the token.
  bool authenticated(const server::Request& req) const;
  // The host:port of every allowed origin, for the WebSocket upgrade's origin check.
  std::vector<std::string> OriginPatterns() const;
  // True when the request has no Origin, an allowed one, or one whose host:port is the request's
  // Host (ignoring case).
  bool CheckOrigin(const server::Request& req) const;

  // The returned handlers keep their own copy of the guard: the Guard need not outlive them.
  // Turns a valid ?token= into the cookie and redirects to the same URL without it.
  server::Handler Bootstrap(server::Handler next) const;
  // Refuses requests with a foreign Host or Origin, without a valid token, or with a non-JSON body.
  server::Handler Protect(server::Handler next) const;
  // Protect's answer for a request, or none when it passes. Looks at the head only.
  std::optional<server::Response> Refusal(const server::Request& req) const;
  // The same decision for the server to take on a request's head before it reads any body, so a
  // client without the token never makes the service hold a body for it. Requests that Bootstrap
  // answers pass, as they would through the handler chain.
  server::HeadCheck HeadCheck() const;

 private:
  std::string token_;
  std::set<std::string> origins_;
};

std::shared_ptr<Guard> NewGuard(std::string token, std::string_view boundAddr);

}  // namespace tolvane::api
