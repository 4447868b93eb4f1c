// Runs a test in a named time zone (base::testing::ScopedTz); L names a
// wall-clock time in it.
#pragma once

#include "base/testing/scoped_tz.h"
#include "tavro/scheduler/local_time.h"

namespace tavro::scheduler::testing {

using base::testing::ScopedTz;

// Wall-clock time in the zone of the test.
inline base::Time L(int y, int mo, int d, int h, int mi, int s = 0) { return FromLocal(y, mo, d, h, mi, s); }

}  // namespace tavro::scheduler::testing
