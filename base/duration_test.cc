/*
 * Pins the limits of the duration helpers: values beyond ten years in either direction are cut to
 * that bound, products are cut the same way, and a configured value that is not positive gives way
 * to the one in use.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <climits>

namespace tavro::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, SaturatesInItsOwnUnitBeforeAnyConversion) {
  EXPECT_EQ(SaturatedDuration(std::chrono::nanoseconds(INT64_MAX)), kLongestDuration);
  EXPECT_EQ(SaturatedDuration(std::chrono::nanoseconds(INT64_MIN)), -kLongestDuration);
  // Minutes that overflow as nanoseconds (INT32_MAX minutes is about 4,000
  // years; 1537228673 minutes wraps to about a minute).
  EXPECT_EQ(SaturatedDuration(std::chrono::minutes(INT32_MAX)), kLongestDuration);
  EXPECT_EQ(SaturatedDuration(std::chrono::minutes(1537228673)), kLongestDuration);
  // In a unit of days the bound is 3650, so the huge count is caught by comparing whole days,
  // before any conversion to nanoseconds.
  EXPECT_EQ(SaturatedDuration(std::chrono::duration<int64_t, std::ratio<86400>>(INT64_MAX)), kLongestDuration);
  EXPECT_EQ(SaturatedDuration(std::chrono::minutes(30)), 30min);
  EXPECT_EQ(SaturatedDuration(-5s), -5s);
  // Room to add the longest duration to any reading of the clocks.
  EXPECT_LT(std::chrono::system_clock::now().time_since_epoch() + kLongestDuration * 2,
            std::chrono::system_clock::duration::max());
}

TEST(DurationTest, MultipliesWithoutOverflow) {
  EXPECT_EQ(SaturatingMul(30s, 4), 120s);
  // About 95 years is first cut to ten; four times that still fits in 64 bits, and the product of
  // 40 years is cut to ten again.
  EXPECT_EQ(SaturatingMul(std::chrono::nanoseconds(3'000'000'000'000'000'000), 4), kLongestDuration);
  // Here even the shortened first operand overflows the multiplication, so the result comes from
  // the overflow branch.
  EXPECT_EQ(SaturatingMul(std::chrono::nanoseconds(INT64_MAX), INT64_MAX), kLongestDuration);
  EXPECT_EQ(SaturatingMul(std::chrono::nanoseconds(INT64_MAX), -2), -kLongestDuration);
}

TEST(DurationTest, NotPositiveKeepsTheOneInUse) {
  struct Case {
    int64_t configured;
    std::chrono::nanoseconds want;
    bool kept;
  };
  // INT32_MAX nanoseconds is only about 2.1 seconds, so it passes through unchanged, while
  // INT64_MAX is cut to the bound with kept still false.
  for (const Case& c : {Case{0, 120s, true}, Case{-1, 120s, true}, Case{INT64_MIN, 120s, true},
                        Case{INT32_MAX, std::chrono::nanoseconds(INT32_MAX), false},
                        Case{INT64_MAX, kLongestDuration, false}, Case{5'000'000'000, 5s, false}}) {
    SCOPED_TRACE(c.configured);
    DurationChoice got = ChooseDuration(std::chrono::nanoseconds(c.configured), 120s);
    EXPECT_EQ(got.value, c.want);
    EXPECT_EQ(got.kept, c.kept);
  }
  EXPECT_EQ(ChooseDuration(std::chrono::minutes(INT32_MAX), 30min).value, kLongestDuration);
  EXPECT_EQ(ChooseDuration(std::chrono::minutes(-1), 30min).value, 30min);
}

}  // namespace
}  // namespace tavro::base
