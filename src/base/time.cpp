/*
 * Converts between instants and their text forms. An instant is held as Unix seconds plus
 * nanoseconds, with the zone offset kept beside it for display. Formatting adds the offset and
 * breaks the wall time into civil fields; parsing uses one shared reader for the date and time,
 * reads the zone part by the rules of each form, and subtracts the offset again. Instants taken
 * from the clock or from a nanosecond count get the offset and zone name that the system's local
 * zone has at that moment.
 */
#include "base/time.h"

#include <time.h>

#include <cstdio>

#include "base/text.h"

namespace tolvane::base {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of a year, and January and
  // February belong to the year before. For 2024-03-01 this gives era 5, yoe 24, doy 0 and doe
  // 8766, hence 5 * 146097 + 8766 - 719468 = 19783 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, also for days before 1970. The divisions in yoe take out the leap
// days, so that each year counts 365 days: day 19783 gives doe 8766 and yoe (8766 - 6) / 365 = 24,
// which leads back to 2024-03-01.
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil toCivil(int64_t unixSec, int32_t offset) {
  int64_t local = unixSec + offset;
  // Rounds down rather than toward zero, so that secs stays within 0..86399 before 1970 too: local
  // -1 gives day -1 and second 86399, that is 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : -((-local + 86399) / 86400);
  int64_t secs = local - days * 86400;
  Civil c{};
  civilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

std::string fraction(int32_t nanos) {
  // Without this return the loop below would strip a zero fraction to a bare dot. Any other value
  // stops the loop at a non-zero digit: 500000000 becomes ".5".
  if (nanos == 0) return {};
  char buf[16];
  snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  return s;
}

Time localAt(int64_t sec, int32_t nanos) {
  Time t;
  t.unixSec = sec;
  t.nanos = nanos;
  time_t tt = static_cast<time_t>(sec);
  struct tm tm;
  if (localtime_r(&tt, &tm)) {
    t.offset = static_cast<int32_t>(tm.tm_gmtoff);
    t.zone = tm.tm_zone ? tm.tm_zone : "";
  } else {
    t.zone = "UTC";
  }
  return t;
}

// Reads exactly n decimal digits at pos. A range that runs past the end fails, and out is written
// only on success.
bool digits(std::string_view s, size_t pos, size_t n, int64_t* out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Parses "YYYY-MM-DD?hh:mm:ss[.fff]" where ? is `sep`; returns the position after it.
bool parseDateTime(std::string_view s, char sep, Civil* c, int32_t* nanos, size_t* pos) {
  int64_t y, mo, d, h, mi, se;
  // digits checks its own range, but the separators are indexed directly, so the length test must
  // come before them.
  if (!digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, &mo) || s[7] != '-' || !digits(s, 8, 2, &d) ||
      s[10] != sep || !digits(s, 11, 2, &h) || s[13] != ':' || !digits(s, 14, 2, &mi) || s[16] != ':' ||
      !digits(s, 17, 2, &se)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  *c = Civil{y, unsigned(mo), unsigned(d), unsigned(h), unsigned(mi), unsigned(se)};
  size_t p = 19;
  *nanos = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    p++;
    size_t start = p;
    int64_t v = 0;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are consumed but dropped, so the fraction is cut, not rounded.
      // Shorter ones are scaled up below: ".5" reads as 5 and becomes 500000000.
      if (p - start < 9) v = v * 10 + (s[p] - '0');
      p++;
    }
    size_t n = p - start;
    if (n == 0) return false;
    for (size_t k = n; k < 9; k++) v *= 10;
    *nanos = static_cast<int32_t>(v);
  }
  *pos = p;
  return true;
}

// The fields are wall time, so the offset is taken off to reach UTC: 01:00:00 at offset 3600 is
// midnight UTC.
int64_t unixOf(const Civil& c, int32_t offset) {
  return daysFromCivil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second - offset;
}

}  // namespace

Time Time::now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return localAt(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec));
}

Time Time::fromUnixNanos(int64_t ns) {
  int64_t sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates toward zero, but nanos must not be negative: -1 ns becomes second -1 with
  // 999999999 nanos.
  if (rem < 0) {
    rem += 1000000000;
    sec--;
  }
  return localAt(sec, static_cast<int32_t>(rem));
}

std::string Time::rfc3339() const {
  Civil c = toCivil(unixSec, offset);
  char buf[64];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
           c.minute, c.second);
  std::string s = buf;
  s += fraction(nanos);
  if (offset == 0) {
    s += 'Z';
  } else {
    // The sign is printed apart from the digits, so an offset of -1800 keeps it and reads
    // "-00:30".
    int32_t off = offset < 0 ? -offset : offset;
    snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    s += buf;
  }
  return s;
}

Result<Time> Time::parseRFC3339(std::string_view text) {
  Civil c;
  int32_t nanos;
  size_t p;
  auto bad = [&] { return Error("parsing time " + quote(text) + ": not RFC 3339"); };
  if (!parseDateTime(text, 'T', &c, &nanos, &p) && !parseDateTime(text, 't', &c, &nanos, &p)) return bad();
  int32_t offset = 0;
  std::string_view rest = text.substr(p);
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int64_t h, m;
    if (!digits(rest, 1, 2, &h) || !digits(rest, 4, 2, &m) || h > 23 || m > 59) return bad();
    offset = static_cast<int32_t>(h * 3600 + m * 60);
    if (rest[0] == '-') offset = -offset;
  } else {
    return bad();
  }
  Time t;
  t.unixSec = unixOf(c, offset);
  // The database keeps times as text with a four-digit year: an instant whose year in UTC falls
  // outside 0000-9999 (possible with an offset at either end) could be written but never read back.
  if (int64_t year = toCivil(t.unixSec, 0).year; year < 0 || year > 9999) return bad();
  t.nanos = nanos;
  t.offset = offset;
  // A numeric offset names no zone; dbText prints the offset again in place of an empty name.
  t.zone = offset == 0 ? "UTC" : "";
  return t;
}

std::string Time::dbText() const {
  Civil c = toCivil(unixSec, offset);
  char buf[80];
  snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day, c.hour,
           c.minute, c.second);
  std::string s = buf;
  s += fraction(nanos);
  int32_t off = offset < 0 ? -offset : offset;
  snprintf(buf, sizeof buf, " %c%02d%02d ", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  s += buf;
  if (!zone.empty()) {
    s += zone;
  } else {
    snprintf(buf, sizeof buf, "%c%02d%02d", offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    s += buf;
  }
  return s;
}

Result<Time> Time::parseDB(std::string_view text) {
  if (size_t m = text.find("m="); m != std::string_view::npos) text = text.substr(0, m);
  text = trimSpace(text);
  auto bad = [&] { return Error("parsing time " + quote(text) + ": not a stored date and time"); };
  Civil c;
  int32_t nanos;
  size_t p;
  if (!parseDateTime(text, ' ', &c, &nanos, &p)) return bad();
  std::string_view rest = text.substr(p);
  // What must follow is a blank, a sign and four digits, as in " +0100 CET". The zone name starts
  // at index 6 and may be missing; it is kept as written, and the offset alone decides the
  // instant.
  if (rest.size() < 6 || rest[0] != ' ' || (rest[1] != '+' && rest[1] != '-')) return bad();
  int64_t h, m;
  if (!digits(rest, 2, 2, &h) || !digits(rest, 4, 2, &m)) return bad();
  int32_t offset = static_cast<int32_t>(h * 3600 + m * 60);
  if (rest[1] == '-') offset = -offset;
  Time t;
  t.unixSec = unixOf(c, offset);
  t.nanos = nanos;
  t.offset = offset;
  std::string_view zone = trimSpace(rest.substr(6));
  t.zone = std::string(zone);
  return t;
}

}  // namespace tolvane::base
