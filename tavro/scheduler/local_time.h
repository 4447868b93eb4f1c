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

// The local zone's offset and a time written with it, as every record of
// the agent writes times (base/time.h): how the scheduler's records store
// times.
using base::LocalOffset;
using base::LocalRfc3339;

}  // namespace tavro::scheduler
