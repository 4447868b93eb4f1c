// Durations that come from outside (configuration files, stored records,
// a gateway's policy, a local caller's options) bounded before any
// arithmetic, and the one rule for an interval or time-out that is not
// positive. Every timer addition, deadline and multiplication of such a
// value goes through here, so none can overflow.
//
//   DurationChoice c = ChooseDuration(configured, in_use);
//   if (c.kept) logger.Warn(kNotPositiveKept, ...);
//   next = now + c.value;  // at most kLongestDuration: cannot overflow
#pragma once

#include <chrono>
#include <cstdint>
#include <type_traits>

namespace tavro::base {

// The longest duration the agent waits for, schedules or gives a call: ten
// years. Any longer value is taken as this, which is "never" to a running
// agent and leaves room to add it to any clock reading.
inline constexpr std::chrono::nanoseconds kLongestDuration = std::chrono::hours(24 * 365 * 10);

// The warning of a duration that was zero or negative and so kept the one
// in use.
inline constexpr const char* kNotPositiveKept = "interval is not positive, keeping the one in use";

// `d` in nanoseconds, saturated at -kLongestDuration and kLongestDuration;
// compared in its own unit, so no conversion overflows.
template <typename Rep, typename Period>
constexpr std::chrono::nanoseconds SaturatedDuration(std::chrono::duration<Rep, Period> d) {
  static_assert(std::is_integral_v<Rep>, "whole counts only");
  using Unit = std::chrono::duration<int64_t, Period>;
  // The bound in the value's own unit, rounded down so that it converts back.
  constexpr int64_t bound = std::chrono::duration_cast<Unit>(kLongestDuration).count();
  const int64_t count = static_cast<int64_t>(d.count());
  if (count >= bound) return kLongestDuration;
  if (count <= -bound) return -kLongestDuration;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Unit(count));
}

// `d` times `factor`, both saturated first and the product saturated.
constexpr std::chrono::nanoseconds SaturatingMul(std::chrono::nanoseconds d, int64_t factor) {
  const int64_t a = SaturatedDuration(d).count();
  int64_t out = 0;
  if (__builtin_mul_overflow(a, factor, &out)) out = (a < 0) != (factor < 0) ? INT64_MIN : INT64_MAX;
  return SaturatedDuration(std::chrono::nanoseconds(out));
}

// What a configured interval or time-out becomes.
struct DurationChoice {
  std::chrono::nanoseconds value;
  // True when `configured` was zero or negative and `in_use` was kept:
  // the caller warns with kNotPositiveKept.
  bool kept;
};

// The rule for every configured interval and time-out: zero or negative
// keeps `in_use` (the built-in value at first); anything else saturated.
template <typename Rep, typename Period>
constexpr DurationChoice ChooseDuration(std::chrono::duration<Rep, Period> configured,
                                        std::chrono::nanoseconds in_use) {
  if (configured.count() <= 0) return DurationChoice{SaturatedDuration(in_use), true};
  return DurationChoice{SaturatedDuration(configured), false};
}

}  // namespace tavro::base
