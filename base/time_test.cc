#include "base/time.h"

#include <gtest/gtest.h>

#include "base/testing/scoped_tz.h"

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
  EXPECT_EQ(t.Rfc3339(false, -7 * 3600), "2006-01-02T08:04:05-07:00");
  auto back = Time::ParseRfc3339("2006-01-02T08:04:05.5-07:00");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, t);
  EXPECT_EQ(Time::FromUnix(-1).Rfc3339(), "1969-12-31T23:59:59Z");
  EXPECT_EQ(Time::FromUnix(0).ToCivil().weekday, 4);
}

// A time written with an offset reads back to the same instant, also in a
// zone whose offset has seconds ("+hh:mm" cannot carry them: UTC instead)
// and in one with half an hour.
TEST(TimeTest, LocalTextIsTheExactInstant) {
  const Time t = Time::FromCivil(2026, 12, 18, 9, 36, 58, 690'000'000);
  const struct {
    const char* zone;
    int offset;
    std::string text;
  } cases[] = {
      {"LMT0:19:32", -(19 * 60 + 32), "2026-12-18T09:36:58.69Z"},
      {"IST-5:30", 5 * 3600 + 30 * 60, "2026-12-18T15:06:58.69+05:30"},
      {"UTC0", 0, "2026-12-18T09:36:58.69Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    testing::ScopedTz tz(c.zone);
    EXPECT_EQ(LocalOffset(t), c.offset);
    EXPECT_EQ(LocalRfc3339(t), c.text);
    EXPECT_EQ(t.Rfc3339(true, c.offset), c.text);
    auto back = Time::ParseRfc3339(LocalRfc3339(t));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, t);
    // Whole seconds, as the log writes them.
    EXPECT_EQ(*Time::ParseRfc3339(LocalRfc3339(Time::FromUnix(t.Unix()), false)), Time::FromUnix(t.Unix()));
  }
  // Offsets that would leave the years 1 to 9999 are written in UTC too.
  EXPECT_EQ(Time::FromCivil(9999, 12, 31, 23, 30, 0).Rfc3339(false, 3600), "9999-12-31T23:30:00Z");
  EXPECT_EQ(Time().Rfc3339(false, -3600), "0001-01-01T00:00:00Z");
}

// Durations and times read from stored records can be anything; arithmetic
// on them saturates instead of overflowing.
TEST(TimeTest, ArithmeticSaturatesAtTheExtremes) {
  const Time t = Time::FromUnix(1'700'000'000, 250);
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(-1'500'000'000)), Time::FromUnix(1'699'999'998, 500'000'250));
  EXPECT_EQ(t.Add(std::chrono::nanoseconds(999'999'800)), Time::FromUnix(1'700'000'001, 50));
  const Time low = t.Add(std::chrono::nanoseconds::min()).Add(std::chrono::nanoseconds::min());
  const Time high = t.Add(std::chrono::nanoseconds::max()).Add(std::chrono::nanoseconds::max());
  EXPECT_LT(low, t);
  EXPECT_GT(high, t);
  EXPECT_EQ(Time::FromUnixNanos(INT64_MIN).UnixNanos(), INT64_MIN);
  EXPECT_EQ(Time::FromUnixNanos(INT64_MAX).UnixNanos(), INT64_MAX);
  const Time far = Time::FromUnix(INT64_MAX);
  EXPECT_EQ(far.Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().Sub(far), std::chrono::nanoseconds::min());
  EXPECT_EQ(Time::FromUnix(INT64_MIN).Unix(), INT64_MIN);
  EXPECT_EQ(t.Sub(Time::FromUnix(1'699'999'999, 500)), std::chrono::nanoseconds(999'999'750));
}

TEST(TimeTest, RejectsMalformed) {
  for (const char* bad : {"", "2006-01-02", "2006-13-02T00:00:00Z", "2006-02-30T00:00:00Z",
                          "2006-01-02T24:00:00Z", "2006-01-02T00:00:00", "2006-01-02T00:00:00Zjunk",
                          "2006-01-02T00:00:00.Z", "0000-01-01T00:00:00Z"}) {
    EXPECT_FALSE(Time::ParseRfc3339(bad).ok()) << bad;
  }
  EXPECT_TRUE(Time::ParseRfc3339("2024-02-29T00:00:00Z").ok());
}

}  // namespace
}  // namespace tavro::base
