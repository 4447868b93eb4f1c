// The machine's local wall clock for schedule arithmetic: civil fields of
// an instant through localtime_r and an instant of civil fields through
// mktime, both in the zone the C library holds (TZ, read by tzset).
#pragma once

#include <string>

#include "base/time.h"

namespace tavro::scheduler {

struct LocalFields {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};

LocalFields ToLocal(base::Time t);
// Fields out of range are normalised (minute 60 is the next hour's 0). A
// wall-clock time that falls into a daylight-saving gap or overlap is
// resolved as mktime resolves it with tm_isdst = -1.
base::Time FromLocal(int year, int month, int day, int hour, int minute, int second);

}  // namespace tavro::scheduler

namespace tavro::scheduler {

// The local zone's offset from UTC at `t`, in seconds.
int LocalOffset(base::Time t);
// `t` as RFC 3339 text with up to nine fractional digits and the offset of
// the local zone at that instant: how the scheduler's records store times.
std::string LocalRfc3339(base::Time t);

}  // namespace tavro::scheduler
