// Wall-clock instants with nanoseconds, valid from year 1 to 9999, and their
// RFC 3339 text form.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::base {

class Time {
 public:
  Time() = default;  // 0001-01-01T00:00:00Z, the zero time
  static Time FromUnix(int64_t seconds, int32_t nanos = 0);
  static Time FromUnixNanos(int64_t nanos);

  // Seconds since 1970-01-01T00:00:00Z (negative before).
  int64_t Unix() const;
  int32_t Nanos() const { return nanos_; }
  // Saturates outside about 1678..2262.
  int64_t UnixNanos() const;
  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // "2006-01-02T15:04:05Z" in UTC; with nanos, trailing zeros dropped
  // ("...05.5Z"). `offset_seconds` renders in that zone ("+02:00"). The
  // text always reads back to this instant: an offset that "+hh:mm" cannot
  // carry (one with seconds, as the local mean times of old dates have), or
  // one that would move the text out of the years 1 to 9999, renders in UTC.
  std::string Rfc3339(bool with_nanos = false, int offset_seconds = 0) const;
  // Accepts "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)".
  static Result<Time> ParseRfc3339(std::string_view text);

  // Civil fields in UTC shifted by `offset_seconds`.
  struct Civil {
    int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
  };
  Civil ToCivil(int offset_seconds = 0) const;
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        int32_t nanos = 0, int offset_seconds = 0);

  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  // Seconds since 0001-01-01T00:00:00Z.
  static constexpr int64_t kUnixToZero = -62135596800;
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
};

// The offset from UTC, in seconds east, of the local zone that the C
// library holds (TZ, read by tzset) at `t`; 0 when it cannot be told.
int LocalOffset(Time t);

// `t` in the local zone: the one way the agent writes a time with an
// offset (records, logs). See Time::Rfc3339 for the zones it writes in UTC.
std::string LocalRfc3339(Time t, bool with_nanos = true);

}  // namespace tavro::base
