// Absolute time as the provider reads it: CLOCK_MONOTONIC nanoseconds, with
// a timebase of 1/1, so deadlines and time stamps of messages compare with
// it directly.
#pragma once

#include <time.h>

#include <cstdint>

struct mach_timebase_info_data_t {
  uint32_t numer;
  uint32_t denom;
};

inline uint64_t mach_absolute_time() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline int mach_timebase_info(mach_timebase_info_data_t* info) {
  if (info == nullptr) return -1;
  info->numer = 1;
  info->denom = 1;
  return 0;
}
