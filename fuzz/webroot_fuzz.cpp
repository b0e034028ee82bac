// Feeds arbitrary request targets (and validators) to the web client's file server. Besides
// "never crash", it checks what could let a request reach past the embedded files:
//   - a 200 answer carries exactly the bytes of one embedded file;
//   - a redirect stays on this server: its location is relative, never "//host" or a scheme;
//   - the status is one the file server gives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/spa.h"
#include "api/webroot.h"
#include "check.h"

using namespace tolvane;
namespace http = server::http;

namespace {

const api::WebRoot& root() {
  static api::WebRoot* r = [] {
    auto* w = new api::WebRoot();
    w->addStatic("index.html", "<!doctype html><title>index</title>");
    w->addStatic("assets/app.js", "console.log(1)");
    w->addStatic("assets/app.css", "body{}");
    w->addStatic("docs/index.html", "<html>docs</html>");
    w->addStatic("docs/guide/intro.txt", "hello");
    w->addStatic("a b/c%20d.txt", "spaced");
    return w;
  }();
  return *r;
}

bool isEmbedded(std::string_view body) {
  for (const auto& p : root().paths()) {
    if (root().file(p)->data == body) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // An optional validator after the first newline.
  std::string_view target = rest.substr(0, rest.find('\n'));
  std::string_view validator = target.size() < rest.size() ? rest.substr(target.size() + 1) : std::string_view{};

  server::Request req;
  static const http::verb verbs[] = {http::verb::get, http::verb::head, http::verb::post, http::verb::put};
  req.method(verbs[sel % 4]);
  req.version(11);
  try {
    req.target(target);
    if (!validator.empty()) req.set((sel & 0x10) ? http::field::if_match : http::field::if_none_match, validator);
  } catch (...) {
    return 0;  // Beast refuses to hold it: no server would pass it on
  }
  server::Response res = api::serveWebRoot(root(), req);

  const unsigned status = static_cast<unsigned>(res.result_int());
  check(status == 200 || status == 301 || status == 304 || status == 400 || status == 404 || status == 412,
        "a status the file server gives");
  if (status == 200 && req.method() != http::verb::head) check(isEmbedded(res.body()), "200 serves an embedded file");
  if (status == 301) {
    const std::string_view loc = res[http::field::location];
    check(!loc.empty(), "a redirect has a location");
    check(!loc.starts_with("/") && !loc.starts_with("\\"), "a redirect is relative to this page");
    const std::size_t colon = loc.find(':');
    const std::size_t slash = loc.find('/');
    check(colon == std::string_view::npos || (slash != std::string_view::npos && slash < colon) ||
              (loc.find('?') != std::string_view::npos && loc.find('?') < colon),
          "a redirect names no scheme");
  }
  return 0;
}
