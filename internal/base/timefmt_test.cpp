/*
 * Checks RFC 3339 formatting of known instants. It also checks that parsing round-trips text with
 * offsets and fractions and rejects malformed input.
 */
#include "internal/base/timefmt.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Time, FormatsWithTrimmedFraction) {
  EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(Time{}.isZero());
  EXPECT_EQ(formatRFC3339(fromUnixNanos(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(fromUnixNanos(1781589994123450000LL)), "2026-06-16T06:06:34.12345Z");
  // One nanosecond before the epoch floors to the previous second with a full fraction.
  EXPECT_EQ(formatRFC3339(fromUnixNanos(-1)), "1969-12-31T23:59:59.999999999Z");
}

TEST(Time, ParseKeepsOffsetAndRoundTrips) {
  for (const char* s : {"2026-12-16T06:06:34Z", "2026-12-16T08:06:34.5+02:00", "2024-02-29T23:59:59.000000001-07:30",
                        "0001-01-01T00:00:00Z"}) {
    auto t = parseRFC3339(s);
    ASSERT_TRUE(t) << s << ": " << t.error().text();
    EXPECT_EQ(formatRFC3339(*t), s);
  }
  auto a = parseRFC3339("2026-12-16T08:06:34+02:00");
  auto b = parseRFC3339("2026-12-16T06:06:34Z");
  // Equality compares only the instant, so times with different offsets still match.
  EXPECT_EQ(*a, *b);
  // Covers empty text, a missing time or zone, an out-of-range month, a non-leap February 29, an
  // empty fraction and trailing bytes.
  for (const char* bad : {"", "2026-12-16", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2026-12-16T06:06:34",
                          "2026-12-16T06:06:34.Z", "2026-12-16T06:06:34Zjunk"})
    EXPECT_FALSE(parseRFC3339(bad)) << bad;
}

}  // namespace
}  // namespace base
