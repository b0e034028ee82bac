#pragma once
// The little UTF-8 the screen needs: encoding emulator cells and decoding repaint bytes.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::screen {

inline constexpr char32_t replacementChar = 0xFFFD;

inline void appendUTF8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = replacementChar;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one character at p[i] and advances i. An invalid or cut-off sequence yields U+FFFD
// and consumes one byte, so decoding always makes progress.
inline char32_t decodeUTF8(std::string_view p, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(p[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return replacementChar;
  }
  if (i + len > p.size()) {
    ++i;
    return replacementChar;
  }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(p[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return replacementChar;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return replacementChar;
  }
  i += len;
  return c;
}

}  // namespace tolvane::screen
