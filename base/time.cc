/*
 * Turns instants into calendar fields and RFC 3339 text and back. An instant is held as seconds
 * since year 1 plus nanoseconds from 0 to 999,999,999; FromUnix and Add round their input down to
 * keep that range, also before 1970, and saturate at the int64 limits. Text goes out through
 * ToCivil and comes in through FromCivil, and both work in Unix seconds and days counted from
 * 1970.
 */
#include "base/time.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace tavro::base {
namespace {

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last and one formula gives the day of the
  // year; January and February belong to the year before. 1970-01-01 becomes year 1969, day 306,
  // which is 719468 days after 0000-03-01, so the final subtraction gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365, or the last days of a 400-year era would spill
  // into the next year. For 1970-01-01, doe is 135080 and 134991 / 365 gives 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division truncates toward zero; this steps down by one when the signs differ and a remainder
// is left, so -1 over 86400 gives -1, not 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Remainder with the sign of b, computed without the product FloorDiv(a, b) * b,
// which overflows for a near INT64_MIN.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Times come from stored records and callers' durations; an absurd value
// saturates rather than wrapping into a plausible-looking time.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t out;
  // Overflow needs two operands of the same sign, so the sign of b alone tells which limit was
  // passed.
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int32_t nanos) {
  Time t;
  // Nanos outside one second carry into the seconds first: 5 s and -1 ns become 4 s and
  // 999,999,999 ns.
  seconds = SaturatingAdd(seconds, FloorDiv(nanos, 1'000'000'000));
  nanos = static_cast<int32_t>(FloorMod(nanos, 1'000'000'000));
  t.seconds_ = SaturatingAdd(seconds, -kUnixToZero);
  t.nanos_ = nanos;
  return t;
}

int64_t Time::Unix() const { return SaturatingAdd(seconds_, kUnixToZero); }

int64_t Time::UnixNanos() const {
  int64_t out;
  if (__builtin_mul_overflow(Unix(), int64_t{1'000'000'000}, &out) || __builtin_add_overflow(out, int64_t{nanos_}, &out)) {
    return Unix() < 0 ? INT64_MIN : INT64_MAX;
  }
  return out;
}

Time Time::FromUnixNanos(int64_t nanos) {
  return FromUnix(FloorDiv(nanos, 1'000'000'000), static_cast<int32_t>(FloorMod(nanos, 1'000'000'000)));
}

Time Time::Add(std::chrono::nanoseconds d) const {
  const int64_t ns = d.count();
  Time t;
  int64_t seconds = SaturatingAdd(seconds_, FloorDiv(ns, 1'000'000'000));
  // Both parts are below one second, so the sum stays under two and a single carry is enough.
  int64_t nanos = nanos_ + FloorMod(ns, 1'000'000'000);
  if (nanos >= 1'000'000'000) {
    nanos -= 1'000'000'000;
    seconds = SaturatingAdd(seconds, 1);
  }
  t.seconds_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

std::chrono::nanoseconds Time::Sub(const Time& other) const {
  // Beyond about 292 years the difference does not fit in nanoseconds.
  constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000 - 1;
  int64_t seconds;
  // A wrapped difference has lost its true sign, so the operands themselves decide which limit to
  // return.
  if (__builtin_sub_overflow(seconds_, other.seconds_, &seconds) || seconds > kMaxSeconds) {
    if (seconds_ > other.seconds_) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds::min();
  }
  if (seconds < -kMaxSeconds) return std::chrono::nanoseconds::min();
  // The nanosecond difference may be negative and borrows by itself: 1 s with 250 - 500 ns gives
  // 999,999,750.
  return std::chrono::nanoseconds(seconds * 1'000'000'000 + (nanos_ - other.nanos_));
}

Time::Civil Time::ToCivil(int offset_seconds) const {
  int64_t s = Unix() + offset_seconds;
  int64_t days = FloorDiv(s, 86400);
  int64_t rem = s - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  Civil c;
  c.year = static_cast<int>(y);
  c.month = static_cast<int>(m);
  c.day = static_cast<int>(d);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  return c;
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
                     int offset_seconds) {
  int64_t days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Subtracting the offset turns local fields into UTC: 08:04:05 at -07:00 becomes 15:04:05. The
  // fields are not range-checked here; ParseRfc3339 does that before it calls.
  return FromUnix(days * 86400 + hour * 3600 + minute * 60 + second - offset_seconds, nanos);
}

std::string Time::Rfc3339(bool with_nanos, int offset_seconds) const {
  if (offset_seconds % 60 != 0) offset_seconds = 0;
  Civil c = ToCivil(offset_seconds);
  if (offset_seconds != 0 && (c.year < 1 || c.year > 9999)) {
    offset_seconds = 0;
    c = ToCivil(0);
  }
  std::string out = Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (with_nanos && nanos_ != 0) {
    // Padding to nine digits keeps the leading zeros, so 50 ns prints as .00000005.
    std::string frac = Sprintf("%09d", nanos_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (offset_seconds == 0) {
    out += "Z";
  } else {
    // The hours and minutes come from the magnitude, since a negative remainder would put a second
    // minus sign in the text.
    int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
    out += Sprintf("%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return out;
}

int LocalOffset(Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string LocalRfc3339(Time t, bool with_nanos) { return t.Rfc3339(with_nanos, LocalOffset(t)); }

Result<Time> Time::ParseRfc3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time \"%.*s\": invalid RFC 3339 time", static_cast<int>(s.size()), s.data()); };
  int year, month, day, hour, minute, second;
  // The length test must come before the direct indexing; 20 is the 19 characters through the
  // seconds plus at least one for the zone.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, hour) || s[13] != ':' ||
      !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month is checked before it indexes kDays, whose February entry is the leap length, so day
  // 29 needs its own test.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates the fraction and keeps
      // nanos within int32_t.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (pos == start) return bad();
    for (; digits < 9; ++digits) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

}  // namespace tavro::base
