/*
 * Helpers for text held as bytes: UTF-8 decoding, quoting for messages, trimming, prefix and
 * suffix tests, and splitting. Quoting walks its input with the UTF-8 decoder, whose returned
 * length decides both how a piece is shown and how far to step. Trimming and splitting copy no
 * characters: their results are views into the caller's text and stay valid only as long as it
 * does.
 */
#include "base/text.h"

#include <cstdio>

namespace tolvane::base {

// i must be below s.size(), since the first byte is read unchecked. The lead byte gives the length
// and the top bits, and each following byte adds six more: C3 A9 starts as 3 and becomes 0xE9,
// with length 2. On failure rune is left untouched.
size_t utf8Len(std::string_view s, size_t i, unsigned* rune) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n;
  unsigned r;
  if (c < 0x80) {
    if (rune) *rune = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2;
    r = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    r = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    r = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && r < 0x10000) || r > 0x10FFFF ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  if (rune) *rune = r;
  return n;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  char buf[16];
  for (size_t i = 0; i < s.size();) {
    unsigned rune = 0;
    size_t n = utf8Len(s, i, &rune);
    if (n == 0) {
      // Only one byte is skipped, so a valid character right after a bad byte is still found and
      // shown.
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (rune < 0x20 || rune == 0x7f) {
            snprintf(buf, sizeof buf, "\\x%02x", rune);
            out += buf;
          } else {
            out += c;
          }
      }
    } else if (rune < 0xA0 || rune == 0xAD || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) {
      // C1 controls and invisible separators are not printable.
      snprintf(buf, sizeof buf, "\\u%04x", rune);
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // s.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// n separators give n + 1 pieces, empty ones included: "a,,b" split at ',' yields "a", "" and "b",
// and an empty text yields one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace tolvane::base
