#include "pty/notify.h"

#include <cstdint>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pty/cpu.h"

namespace tolvane::pty {
namespace {

constexpr char kESC = 0x1b;
constexpr char kBEL = 0x07;
constexpr size_t npos = static_cast<size_t>(-1);

// The first ESC "]" in the text, or npos. Ordinary output is full of other escape sequences
// (colours, cursor moves) but seldom has a "]", so blocks of 64 bytes are tested for "]" alone and
// only a block that has one is looked at for the ESC before it.
size_t findOscStartScalar(const char* p, size_t n, size_t i) {
  for (; i < n; i++) {
    if (p[i] == ']' && p[i - 1] == kESC) return i - 1;
  }
  return npos;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t findOscStartAVX2(const char* p, size_t n) {
  const __m256i esc = _mm256_set1_epi8(kESC);
  const __m256i bracket = _mm256_set1_epi8(']');
  size_t i = 1;  // the position of the "]"
  for (; i + 64 <= n; i += 64) {
    const __m256i b0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p + i)), bracket);
    const __m256i b1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p + i + 32)), bracket);
    if (!_mm256_movemask_epi8(_mm256_or_si256(b0, b1))) continue;
    const __m256i e0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p + i - 1)), esc);
    const __m256i e1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i_u*>(p + i + 31)), esc);
    const __m256i h0 = _mm256_and_si256(b0, e0);
    const __m256i h1 = _mm256_and_si256(b1, e1);
    const uint64_t hits = static_cast<uint32_t>(_mm256_movemask_epi8(h0)) |
                          static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(h1))) << 32;
    if (hits) return i - 1 + static_cast<size_t>(__builtin_ctzll(hits));
  }
  return findOscStartScalar(p, n, i);
}

#endif

size_t findOscStart(const char* p, size_t n) {
#if defined(__x86_64__)
  if (haveAVX2()) return findOscStartAVX2(p, n);
#endif
  return findOscStartScalar(p, n, 1);
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether an unfinished payload can still turn out to be a notification.
bool couldBeNotify(std::string_view payload) {
  constexpr std::string_view osc777 = "777;", osc9 = "9;";
  if (startsWith(payload, osc777) || startsWith(payload, osc9)) return true;
  return (payload.size() < osc777.size() && startsWith(osc777, payload)) ||
         (payload.size() < osc9.size() && startsWith(osc9, payload));
}

// The length of the well-formed UTF-8 character at s[i] (a non-ASCII lead byte), or 0.
size_t utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  auto cont = [&](size_t k) { return (at(k) & 0xc0) == 0x80; };
  const unsigned c = at(0);
  if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    const unsigned c1 = at(1);
    const bool ok1 = c == 0xe0 ? (c1 >= 0xa0 && c1 <= 0xbf) : c == 0xed ? (c1 >= 0x80 && c1 <= 0x9f) : cont(1);
    return ok1 && cont(2) ? 3 : 0;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    const unsigned c1 = at(1);
    const bool ok1 = c == 0xf0 ? (c1 >= 0x90 && c1 <= 0xbf) : c == 0xf4 ? (c1 >= 0x80 && c1 <= 0x8f) : cont(1);
    return ok1 && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The code point at s[i] of a valid UTF-8 string, and its length.
char32_t decodeAt(std::string_view s, size_t i, size_t* len) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  char32_t r = c & (0x3f >> (n - 1));
  for (size_t k = 1; k < n; k++) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  *len = n;
  return r;
}

// Unicode white space.
bool isSpace(char32_t r) {
  if (r <= 0xff) return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xa0;
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
         r == 0x3000;
}

// Trims white space at the end of a valid UTF-8 string.
void trimRight(std::string& s) {
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) start--;
    size_t len;
    if (!isSpace(decodeAt(s, start, &len))) return;
    s.resize(start);
  }
}

}  // namespace

notifyScanner::notifyScanner(Clock clock) : clock_(std::move(clock)) {}

void notifyScanner::feed(std::string_view data) {
  std::lock_guard feedLock(feedMu_);
  std::string_view text = data;
  if (!partial_.empty()) {
    joined_.assign(partial_);
    joined_.append(data);
    partial_.clear();
    text = joined_;
  }
  const char* p = text.data();
  const size_t n = text.size();
  size_t pos = 0;
  for (;;) {
    size_t start = findOscStart(p + pos, n - pos);
    if (start == npos) {
      // The "]" of a sequence may come with the next chunk.
      if (n > pos && p[n - 1] == kESC) carry(text.substr(n - 1));
      return;
    }
    start += pos;
    const size_t payload = start + oscStart.size();
    size_t end = payload;  // where the terminator begins
    size_t termLen = 0;    // 0: cut off by another escape sequence that begins at `end`
    for (;; end++) {
      if (end >= n) {
        carry(text.substr(start));
        return;
      }
      if (p[end] == kBEL) {
        termLen = 1;
        break;
      }
      if (p[end] == kESC) {
        if (end + 1 >= n) {
          carry(text.substr(start));
          return;
        }
        termLen = p[end + 1] == '\\' ? 2 : 0;
        break;
      }
    }
    if (termLen != 0) {
      if (auto note = parseNotify(text.substr(payload, end - payload))) record(std::move(*note));
    }
    pos = end + termLen;
  }
}

void notifyScanner::carry(std::string_view tail) {
  if (tail.size() > maxNotifyCarry || (tail.size() > oscStart.size() && !couldBeNotify(tail.substr(oscStart.size())))) {
    // Not a notification, but an ESC at its very end may begin the next sequence, which could be.
    if (tail.size() > 1 && tail.back() == kESC) partial_.assign(1, kESC);
    return;
  }
  partial_.assign(tail);
}

void notifyScanner::record(Notification note) {
  const auto now = clock_();
  note.At = base::Time::fromUnixNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  std::lock_guard lock(mu_);
  note.Seq = ++seq_;
  last_ = std::move(note);
}

void notifyScanner::add(Notification note) { record(std::move(note)); }

std::optional<Notification> notifyScanner::latest() const {
  std::lock_guard lock(mu_);
  if (seq_ == 0) return std::nullopt;
  return last_;
}

std::optional<Notification> parseNotify(std::string_view payload) {
  constexpr std::string_view osc777 = "777;", notify = "notify;", osc9 = "9;";
  if (startsWith(payload, osc777)) {
    std::string_view rest = payload.substr(osc777.size());
    if (!startsWith(rest, notify)) return std::nullopt;
    rest.remove_prefix(notify.size());
    const size_t semi = rest.find(';');
    Notification note;
    note.Title = clean(rest.substr(0, semi));
    if (semi != std::string_view::npos) note.Body = clean(rest.substr(semi + 1));
    if (note.Title.empty() && note.Body.empty()) return std::nullopt;
    note.Format = "777";
    return note;
  }
  if (startsWith(payload, osc9)) {
    std::string_view rest = payload.substr(osc9.size());
    // "9;4;..." reports progress and "9;9;..." the working directory: not notifications.
    if (startsWith(rest, "4;") || startsWith(rest, "9;")) return std::nullopt;
    Notification note;
    note.Title = clean(rest);
    if (note.Title.empty()) return std::nullopt;
    note.Format = "9";
    return note;
  }
  return std::nullopt;
}

std::string clean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
      i++;
      continue;
    }
    if (size_t len = utf8Len(s, i)) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";  // U+FFFD for each byte that is not part of a valid character
      i++;
    }
  }

  size_t len;
  size_t from = 0;
  while (from < out.size() && isSpace(decodeAt(out, from, &len))) from += len;
  out.erase(0, from);
  trimRight(out);

  size_t chars = 0, at = 0;
  while (at < out.size() && chars < maxNotifyChars) {
    decodeAt(out, at, &len);
    at += len;
    chars++;
  }
  if (at < out.size()) {
    out.resize(at);
    trimRight(out);
  }
  return out;
}

}  // namespace tolvane::pty
