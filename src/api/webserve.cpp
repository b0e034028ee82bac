// The file server behind the web client's handler: which file a request names, and the answer
// (file, redirect, 304/412 or the index page for client-side routes). Plain code, no I/O.
#include "api/spa.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "api/router.h"
#include "base/text.h"

namespace tolvane::api {

namespace http = server::http;
namespace urls = boost::urls;

namespace {

// fs-style path rules: no empty, "." or ".." element, no leading or trailing slash; backslashes
// and NUL are refused too, so no spelling can name anything outside the root.
bool validPath(std::string_view p) {
  if (p.empty()) return true;
  if (p.find('\0') != std::string_view::npos || p.find('\\') != std::string_view::npos) return false;
  for (auto seg : base::split(p, '/')) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  return true;
}

std::string_view extensionOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : base.substr(dot);
}

std::string lower(std::string_view s) {
  std::string out{s};
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

std::string_view sniff(std::string_view data) {
  std::string head = lower(base::trimSpace(data.substr(0, 512)));
  if (base::startsWith(head, "<!doctype html") || base::startsWith(head, "<html")) return "text/html; charset=utf-8";
  for (unsigned char c : data.substr(0, 512)) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view contentType(std::string_view path, std::string_view data) {
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".pdf", "application/pdf"},
  };
  std::string ext = lower(extensionOf(path));
  for (const auto& [e, t] : types) {
    if (e == ext) return t;
  }
  return sniff(data);
}

// True when an If-None-Match or If-Match list names `etag` (weak comparison; "*" names any).
bool etagListed(std::string_view list, std::string_view etag) {
  for (auto item : base::split(list, ',')) {
    item = base::trimSpace(item);
    if (item == "*") return true;
    if (base::startsWith(item, "W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

server::Response redirect(const server::Request& req, std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) {
    location += '?';
    location += rawQuery;
  }
  server::Response res{http::status::moved_permanently, req.version()};
  res.set(http::field::location, location);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

server::Response serveContent(const server::Request& req, std::string_view name, const WebRoot::File& f) {
  server::Response res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  res.set(http::field::etag, f.etag);
  const bool getOrHead = req.method() == http::verb::get || req.method() == http::verb::head;
  if (auto im = req[http::field::if_match]; !im.empty() && !etagListed(im, f.etag)) {
    res.result(http::status::precondition_failed);
    res.prepare_payload();
    return res;
  }
  if (auto inm = req[http::field::if_none_match]; !inm.empty() && etagListed(inm, f.etag)) {
    res.result(getOrHead ? http::status::not_modified : http::status::precondition_failed);
    if (!getOrHead) res.prepare_payload();
    return res;
  }
  res.set(http::field::content_type, contentType(name, f.data));
  res.body().assign(f.data);
  res.prepare_payload();
  dropBodyForHead(req, res);
  return res;
}

// A static file server over the root. `path` is the decoded request path and names a file or
// a directory with an index page; `rawPath` and `rawQuery` are the request's own spelling, for
// redirects.
server::Response serveFile(const server::Request& req, const WebRoot& root, std::string_view path, std::string_view rawPath,
                           std::string_view rawQuery) {
  // One canonical URL per page: ".../index.html" is served as its directory.
  if (base::endsWith(path, "/index.html")) return redirect(req, "./", rawQuery);
  std::string_view name = path.substr(1);
  if (base::endsWith(name, "/")) name.remove_suffix(1);
  if (const auto* f = root.file(name)) return serveContent(req, name, *f);
  if (!base::endsWith(path, "/")) {
    // Relative links in a directory's page resolve only below "dir/".
    size_t slash = rawPath.rfind('/');
    return redirect(req, std::string(rawPath.substr(slash + 1)) + "/", rawQuery);
  }
  std::string index = name.empty() ? "index.html" : std::string(name) + "/index.html";
  if (const auto* f = root.file(index)) return serveContent(req, index, *f);
  return server::textResponse(req, http::status::not_found, "404 page not found");
}

// What the file server can answer: a file, or a directory with an index page ("" is the root).
bool opens(const WebRoot& root, std::string_view rel) {
  if (base::endsWith(rel, "/")) rel.remove_suffix(1);
  if (!validPath(rel)) return false;
  if (root.file(rel)) return true;
  return rel.empty() || (root.isDir(rel) && root.file(std::string(rel) + "/index.html"));
}

}  // namespace

server::Response serveWebRoot(const WebRoot& root, const server::Request& req) {
  auto u = urls::parse_origin_form(req.target());
  if (!u) return server::textResponse(req, http::status::bad_request, "400 Bad Request");
  std::string path = u->path();
  std::string_view rel = path;
  if (base::startsWith(rel, "/")) rel.remove_prefix(1);
  // Anything else is a client-side route, which the application's index page answers.
  if (!opens(root, rel)) return serveFile(req, root, "/", "/", u->encoded_query());
  return serveFile(req, root, path, u->encoded_path(), u->encoded_query());
}

}  // namespace tolvane::api
