/*
 * Maps two families of system error codes to errno numbers with functions that keep no changing
 * state. One is a plain switch; the other tries an exact table first, then two numeric ranges, and
 * finally hands the value back.
 */
#include "User/_common/Projects/CommonBase/errors.h"

#include <cerrno>

namespace qx::common {
namespace {

constexpr int32_t kIOReturnNoMemory = static_cast<int32_t>(0xE00002BDu);
constexpr int32_t kIOReturnNoResources = static_cast<int32_t>(0xE00002BEu);
constexpr int32_t kIOReturnNotPrivileged = static_cast<int32_t>(0xE00002C1u);
constexpr int32_t kIOReturnBadArgument = static_cast<int32_t>(0xE00002C2u);
constexpr int32_t kIOReturnExclusiveAccess = static_cast<int32_t>(0xE00002C5u);

}  // namespace

int Int_kern_return_tToErrno(int32_t code) {
  switch (code) {
    case 0:
      return 0;
    case kIOReturnNoMemory:
    case kIOReturnNoResources:
      return ENOMEM;
    case kIOReturnNotPrivileged:
    case kIOReturnExclusiveAccess:
      return EACCES;
    case kIOReturnBadArgument:
      return EINVAL;
    default:
      return 94;  // "operation not supported on socket" on the target
  }
}

int Int_OSStatusToErrno(int32_t status) {
  // Errno numbers as the target platform numbers them, not the host's.
  static const struct {
    int32_t status;
    int err;
  } kTable[] = {{0, 0},        {-108, 12},   {-3210, 35},  {-3234, 11}, {-3244, 45},
                {-3269, 100},  {-3270, 101}, {-3271, 98},  {-3272, 94}, {-3273, 89},
                {-3274, 99},   {-3275, 96},  {-3276, 36},  {-3277, 3},  {-3202, 3},
                {-3278, 91}};
  // Must come before the range rule, which would answer differently for rows such as -3210: 35
  // here, but 11 by the formula.
  for (const auto& row : kTable) {
    if (row.status == status) return row.err;
  }
  // Counts down from -3199, so -3200 gives 1 and -3250 gives 51.
  if (status >= -3278 && status <= -3200) return -3199 - status;
  if (status >= 100000 && status <= 100200) return status - 100000;
  return status;
}

}  // namespace qx::common
