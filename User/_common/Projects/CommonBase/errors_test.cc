/*
 * Checks both conversions against tables of input and errno pairs, with the expected numbers
 * written out as literals.
 */
#include "User/_common/Projects/CommonBase/errors.h"

#include <gtest/gtest.h>

namespace qx::common {
namespace {

TEST(CommonErrors, IOKitCodesToErrno) {
  // The codes are held unsigned because 0xE00002BD does not fit int32_t in a braced initializer.
  // The last two rows take the default branch.
  struct Case {
    uint32_t code;
    int err;
  } cases[] = {{0, 0},           {0xE00002BD, 12}, {0xE00002BE, 12}, {0xE00002C1, 13},
               {0xE00002C5, 13}, {0xE00002C2, 22}, {0xE00002BC, 94}, {5, 94}};
  for (const auto& c : cases) EXPECT_EQ(Int_kern_return_tToErrno(static_cast<int32_t>(c.code)), c.err) << std::hex << c.code;
}

TEST(CommonErrors, StatusValuesToErrno) {
  // -3279, -3199 and 100201 lie one step outside the ranges and must come back unchanged.
  struct Case {
    int32_t status;
    int err;
  } cases[] = {{0, 0},       {-108, 12},   {-3210, 35},  {-3234, 11},  {-3244, 45}, {-3269, 100},
               {-3270, 101}, {-3271, 98},  {-3272, 94},  {-3273, 89},  {-3274, 99}, {-3275, 96},
               {-3276, 36},  {-3277, 3},   {-3202, 3},   {-3278, 91},  {-3200, 1},  {-3201, 2},
               {-3250, 51},  {-3279, -3279}, {-3199, -3199}, {100000, 0}, {100200, 200}, {100201, 100201},
               {-43, -43}};
  for (const auto& c : cases) EXPECT_EQ(Int_OSStatusToErrno(c.status), c.err) << c.status;
}

}  // namespace
}  // namespace qx::common
