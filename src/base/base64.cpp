/*
 * Converts bytes to Base64 text and back. Both encoders share one routine that packs three bytes
 * into a 24-bit number and cuts it into four 6-bit digits; they differ in digit table and padding.
 * Decoding reverses this through a lookup table built at compile time from the standard alphabet,
 * and ends with an error at the first character it cannot read.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/log.h"

namespace tolvane::base {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* digits, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // One byte left over fills two digits, two bytes three, with zero bits below: "f" is 0x66,
  // giving digits 25 and 32, "Zg".
  if (rest > 0) {
    uint32_t v = uint32_t{p[i]} << 16;
    if (rest == 2) v |= uint32_t{p[i + 1]} << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    if (rest == 2) out += digits[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

constexpr std::array<int8_t, 256> makeReverse() {
  std::array<int8_t, 256> r{};
  for (auto& v : r) v = -1;
  for (int i = 0; i < 64; i++) r[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return r;
}
constexpr std::array<int8_t, 256> reverse = makeReverse();

Error illegalAt(std::size_t i) { return Error(sprintf("illegal base64 data at input byte %zu", i)); }

}  // namespace

std::string encodeBase64(std::string_view bytes) { return encode(bytes, alphabet, true); }

std::string encodeBase64URL(std::string_view bytes) { return encode(bytes, urlAlphabet, false); }

Result<std::string> decodeBase64(std::string_view text) {
  // Reports the start of the incomplete group: 6 characters give byte 4.
  if (text.size() % 4 != 0) return illegalAt(text.size() / 4 * 4);
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is looked for in the last group alone; elsewhere '=' maps to -1 and is refused.
    // "Z===" gets pad 2, then fails on its second character.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4 - pad; k++) {
      const int8_t d = reverse[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return illegalAt(i + k);
      v |= static_cast<uint32_t>(d) << (18 - 6 * k);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace tolvane::base
