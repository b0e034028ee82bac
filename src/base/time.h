#pragma once
// Points in time with a zone offset, and their two text forms: RFC 3339 (JSON) and the
// database's DATETIME text ("2006-01-02 15:04:05.5 -0700 MST").
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::base {

struct Time {
  // Seconds since the Unix epoch; the default is the zero time, 0001-01-01T00:00:00Z.
  int64_t unixSec = kZeroUnix;
  int32_t nanos = 0;   // 0..999,999,999
  int32_t offset = 0;  // zone offset east of UTC, in seconds
  std::string zone;    // zone abbreviation ("UTC", "CET"); may be empty

  static constexpr int64_t kZeroUnix = -62135596800;

  static Time now();                      // in the local zone
  static Time fromUnixNanos(int64_t ns);  // in the local zone
  bool isZero() const { return unixSec == kZeroUnix && nanos == 0; }
  int64_t unixMicros() const { return unixSec * 1000000 + nanos / 1000; }
  int64_t unixNanos() const { return unixSec * 1000000000 + nanos; }

  // "2006-01-02T15:04:05.999999999Z07:00" with trailing fraction zeros dropped, Z for UTC.
  std::string rfc3339() const;
  static Result<Time> parseRFC3339(std::string_view text);

  // Local wall time, fraction only when non-zero, "-0700", zone abbreviation.
  std::string dbText() const;
  // Strips everything from the first "m=" on and surrounding blanks first.
  static Result<Time> parseDB(std::string_view text);

  // Instants compare by the moment they name, not by zone.
  friend bool operator==(const Time& a, const Time& b) { return a.unixSec == b.unixSec && a.nanos == b.nanos; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.unixSec <=> b.unixSec; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

}  // namespace tolvane::base
