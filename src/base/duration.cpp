/*
 * Converts between nanosecond counts and text such as 1m30s. Parsing strips an optional sign, then
 * eats number-and-unit pairs from the front of a view until it is empty, summing them as a long
 * double. Formatting uses one small unit below a second, and hours, minutes and seconds from there
 * on.
 */
#include "base/duration.h"

#include <cstdint>
#include <cstdio>

#include "base/text.h"

namespace tolvane::base {

Result<Duration> parseDuration(std::string_view text) {
  const std::string orig{text};
  auto bad = [&] { return Error("time: invalid duration " + quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      i++;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        i++;
        any = true;
      }
    }
    if (!any) return bad();
    // The unit runs up to the next digit or point, so in 1m30s the first pass takes m and leaves
    // 30s for the next.
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') u++;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else if (unit.empty())
      return Error("time: missing unit in duration " + quote(orig));
    else
      return Error("time: unknown unit " + quote(unit) + " in duration " + quote(orig));
    total += v * mult;
    // Checked before the cast below: int64_t ends near 9.22e18, and casting a larger floating
    // value to it is undefined.
    if (total > 9.2e18L) return bad();
    s.remove_prefix(u);
  }
  // The sign is held apart, so total is not negative and adding a half rounds to nearest: 1.5ns
  // becomes 2, -1.5ns becomes -2.
  auto ns = static_cast<int64_t>(total + 0.5L);
  return Duration{neg ? -ns : ns};
}

namespace {

// Appends v / 10^prec with trailing fraction zeros (and a bare point) removed.
void appendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; i++) pow *= 10;
  out += std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac == 0) return;
  char buf[32];
  // Zero padding keeps the digits in place: v 1050 with prec 3 leaves frac 50, padded to 050 and
  // trimmed to 05, giving 1.05.
  snprintf(buf, sizeof buf, "%0*llu", prec, static_cast<unsigned long long>(frac));
  std::string f = buf;
  while (!f.empty() && f.back() == '0') f.pop_back();
  out += '.';
  out += f;
}

}  // namespace

std::string formatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out;
  // Negating the smallest int64_t would overflow, so one is added before the negation and given
  // back in unsigned arithmetic.
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000) {
      appendFrac(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      appendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secs = u / 1000000000ULL;
  uint64_t h = secs / 3600;
  uint64_t m = secs / 60 % 60;
  std::string tail;
  appendFrac(tail, (secs % 60) * 1000000000ULL + u % 1000000000ULL, 9);
  if (h > 0) out += std::to_string(h) + "h";
  // Once there are hours, zero minutes are printed too: 3600 seconds give 1h0m0s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += tail + "s";
  return out;
}

}  // namespace tolvane::base
