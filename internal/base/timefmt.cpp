/*
 * Converts between Time values and RFC 3339 text using integer calendar arithmetic. Formatting
 * shifts the instant by the stored offset, splits it into civil fields with civilAt, and appends a
 * trimmed fraction and the offset. Parsing checks the fixed layout, the fraction and the offset,
 * validates the day against its month, and then converts back with daysFromCivil and subtracts the
 * offset.
 */
#include "internal/base/timefmt.h"

#include <fmt/format.h>

#include <chrono>

#include "internal/base/text.h"

namespace base {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that the leap day is the last day of a year; 146097 is the
  // number of days in 400 Gregorian years. Trace for 1970-01-01: y=1969, era=4, yoe=369, doy=306,
  // doe=135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // The same era split as daysFromCivil, run in reverse. The negative branch makes the division
  // round down for days before the era start.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where plain division gives 0, which
// keeps remainders in [0, b) for positive b.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

CivilTime civilAt(int64_t secs) {
  int64_t days = floorDiv(secs, 86400);
  // rem is in [0, 86400) because days was floored, so times before 1970 still get valid clock
  // fields.
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  return CivilTime{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d), static_cast<int>(rem / 3600),
                   static_cast<int>((rem / 60) % 60), static_cast<int>(rem % 60)};
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Time now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fromUnixNanos(ns);
}

Time fromUnixNanos(int64_t ns) {
  Time t;
  t.unixSeconds = floorDiv(ns, 1000000000);
  // Flooring keeps nanos in [0, 1e9): -1 ns becomes second -1 with 999999999 nanos.
  t.nanos = static_cast<int32_t>(ns - t.unixSeconds * 1000000000);
  t.offsetSeconds = 0;
  return t;
}

CivilTime civilUTC(const Time& t) { return civilAt(t.unixSeconds); }

std::string formatRFC3339(const Time& t) {
  // The offset is added so the printed fields show the wall clock at that offset; unixSeconds
  // itself stays UTC.
  CivilTime c = civilAt(t.unixSeconds + t.offsetSeconds);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (t.nanos) {
    std::string f = fmt::format("{:09}", t.nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // A zero offset prints as Z, so a parsed "+00:00" is written back as "Z".
  if (t.offsetSeconds == 0) {
    out += "Z";
  } else {
    int off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Only the hours and minutes of the offset are written; any leftover seconds are dropped.
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(newError("parsing time " + quote(s) + " as RFC 3339: invalid format")); };
  int y, mo, d, h, mi, se;
  // digits bounds-checks the first four bytes itself. The size check against 20, the length of the
  // shortest form ending in Z, then covers every fixed index used below.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return bad();
  // A second of 60 is accepted, and the arithmetic below places it on the first second of the next
  // minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t frac = 0;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but ignored, so the fraction is truncated. Shorter
      // fractions are padded below: ".5" gives 500000000.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return bad();
    while (n < 9) frac *= 10, ++n;
    nanos = static_cast<int32_t>(frac);
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The offset must be exactly ±hh:mm, six bytes counted from the sign.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
      return bad();
    if (oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The day is checked against its month only after the layout has passed, and February 29 is
  // allowed only in leap years.
  if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return bad();
  Time t;
  // Subtracting the offset turns the local wall time into UTC: 08:06:34+02:00 yields the same
  // instant as 06:06:34Z.
  t.unixSeconds = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                  mi * 60 + se - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  return t;
}

}  // namespace base
