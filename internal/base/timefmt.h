// Wall-clock times as written in JSON: RFC 3339 with up to nine fractional
// digits, trailing zeros dropped, "Z" for UTC. A parsed time keeps its offset
// and is written back with it. The zero time prints "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors.h"

namespace base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z (negative before), and nanoseconds.
  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;
  // Offset from UTC in seconds, used only for writing.
  int32_t offsetSeconds = 0;

  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Nanoseconds since the epoch (meaningful for years 1678..2262).
  int64_t unixNanos() const { return unixSeconds * 1000000000 + nanos; }
  bool operator==(const Time& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
  auto operator<=>(const Time& o) const {
    if (unixSeconds != o.unixSeconds) return unixSeconds <=> o.unixSeconds;
    return nanos <=> o.nanos;
  }
};

// Now, in UTC.
Time now();
Time fromUnixNanos(int64_t ns);

// "2026-12-16T06:06:34.123456789Z", or with the time's offset ("+02:00").
std::string formatRFC3339(const Time& t);
// Accepts any RFC 3339 time ("Z" or "±hh:mm", fraction optional, 'T' or 't').
Result<Time> parseRFC3339(std::string_view s);

// Calendar fields of t in UTC.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime civilUTC(const Time& t);

}  // namespace base
