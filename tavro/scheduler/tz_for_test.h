// Runs a test in a named time zone: TZ is set and re-read for the
// fixture's lifetime and restored afterwards; L names a wall-clock time in
// it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tavro/scheduler/local_time.h"

namespace tavro::scheduler::testing {

class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// Wall-clock time in the zone of the test.
inline base::Time L(int y, int mo, int d, int h, int mi, int s = 0) { return FromLocal(y, mo, d, h, mi, s); }

}  // namespace tavro::scheduler::testing
