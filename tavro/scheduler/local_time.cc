#include "tavro/scheduler/local_time.h"

#include <ctime>

namespace tavro::scheduler {

LocalFields ToLocal(base::Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) {
    auto c = t.ToCivil();
    return {c.year, c.month, c.day, c.hour, c.minute, c.second, c.weekday};
  }
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday};
}

base::Time FromLocal(int year, int month, int day, int hour, int minute, int second) {
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const time_t secs = mktime(&tm);
  return base::Time::FromUnix(static_cast<int64_t>(secs));
}

}  // namespace tavro::scheduler

namespace tavro::scheduler {

int LocalOffset(base::Time t) {
  const time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (!localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string LocalRfc3339(base::Time t) {
  int offset = LocalOffset(t);
  // Written in UTC when the local form would not read back to the same
  // instant: at the ends of the representable years (9999-12-31 23:30 UTC
  // is year 10000 east of Greenwich), and for the local mean times of old
  // dates, whose offsets have seconds that "+hh:mm" cannot carry.
  const int year = t.ToCivil(offset).year;
  if (year < 1 || year > 9999 || offset % 60 != 0) offset = 0;
  return t.Rfc3339(true, offset);
}

}  // namespace tavro::scheduler
