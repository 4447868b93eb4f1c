/*
 * Converts instants to local civil fields and back, shifting between calendar numbering and that
 * of struct tm.
 */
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
  // Years count from 1900 and months from 0, so March 2024 is stored as 124 and 2.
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
