/*
 * Checks the conversion between time values and RFC 3339 text in both directions, from the zero
 * value through fractions, offsets and times before 1970 to malformed input.
 */
#include "core/base/time.h"

#include <gtest/gtest.h>

namespace tavro::base {
namespace {

TEST(TimeTest, ZeroIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
  auto parsed = Time::ParseRfc3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, RoundTripsAndOffsets) {
  Time t = Time::FromUnix(1136214245, 500000000);
  EXPECT_EQ(t.Rfc3339(), "2006-01-02T15:04:05Z");
  EXPECT_EQ(t.Rfc3339(true), "2006-01-02T15:04:05.5Z");
  // The offset is in seconds: -25200 moves 15:04:05 back to 08:04:05 without changing the instant.
  EXPECT_EQ(t.Rfc3339(false, -7 * 3600), "2006-01-02T08:04:05-07:00");
  auto back = Time::ParseRfc3339("2006-01-02T08:04:05.5-07:00");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(Time::FromUnix(-1).Rfc3339(), "1969-12-31T23:59:59Z");
  // 1 January 1970 was a Thursday, which is 4 when Sunday is 0.
  EXPECT_EQ(Time::FromUnix(0).ToCivil().weekday, 4);
}

TEST(TimeTest, RejectsMalformed) {
  for (const char* bad : {"", "2006-01-02", "2006-13-02T00:00:00Z", "2006-02-30T00:00:00Z",
                          "2006-01-02T24:00:00Z", "2006-01-02T00:00:00", "2006-01-02T00:00:00Zjunk",
                          "2006-01-02T00:00:00.Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(Time::ParseRfc3339(bad).ok()) << bad;
  }
  // 2024 is a leap year, so 29 February must pass where 30 February above fails.
  EXPECT_TRUE(Time::ParseRfc3339("2024-02-29T00:00:00Z").ok());
}

}  // namespace
}  // namespace tavro::base
