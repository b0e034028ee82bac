// Feeds arbitrary terminal output to the notification scanner, at once and in pieces. Besides
// "never crash", it checks:
//   - a notification split across reads is found as when it arrives in one read (for output
//     shorter than what the scanner carries over);
//   - every title and body is valid UTF-8 without control characters, trimmed, and at most
//     maxNotifyChars characters long.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "pty/notify.h"
#include "check.h"

using namespace tolvane;

namespace {

// Characters of valid UTF-8, or -1.
long utf8Chars(std::string_view s) {
  long n = 0;
  for (std::size_t i = 0; i < s.size(); n++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xc2 && c < 0xe0) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c < 0xf0) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c < 0xf5) {
      len = 4;
      cp = c & 0x07;
    } else {
      return -1;
    }
    if (i + len > s.size()) return -1;
    for (std::size_t k = 1; k < len; k++) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return -1;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp < 0xe000)) {
      return -1;
    }
    i += len;
  }
  return n;
}

void cleanText(const std::string& s) {
  const long chars = utf8Chars(s);
  check(chars >= 0, "valid UTF-8");
  check(static_cast<std::size_t>(chars) <= pty::maxNotifyChars, "at most maxNotifyChars characters");
  for (unsigned char c : s) check(c >= 0x20 && c != 0x7f, "no control characters");
  check(s.empty() || (s.front() != ' ' && s.back() != ' '), "trimmed");
}

bool same(const std::optional<pty::Notification>& a, const std::optional<pty::Notification>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->Seq == b->Seq && a->Format == b->Format && a->Title == b->Title && a->Body == b->Body && a->Sound == b->Sound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t chunk = (data[0] % 64) + 1;
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  auto clock = [fixed] { return fixed; };

  pty::notifyScanner whole(clock);
  whole.feed(raw);
  pty::notifyScanner pieces(clock);
  for (std::size_t pos = 0; pos < raw.size(); pos += chunk) pieces.feed(raw.substr(pos, chunk));

  if (auto n = whole.latest()) {
    check(n->Format == "777" || n->Format == "9", "a format the scanner knows");
    cleanText(n->Title);
    cleanText(n->Body);
  }
  if (raw.size() < pty::maxNotifyCarry) check(same(whole.latest(), pieces.latest()), "pieces find what one read finds");

  // The payload parser on its own, as the scanner calls it.
  if (auto n = pty::parseNotify(raw)) {
    cleanText(n->Title);
    cleanText(n->Body);
  }
  cleanText(pty::clean(raw));
  return 0;
}
