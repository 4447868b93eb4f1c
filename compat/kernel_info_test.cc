/*
 * Compares Release() with a direct uname call, since the right text differs by machine.
 */
#include "compat/kernel_info.h"

#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace tavro::compat {
namespace {

TEST(UnameKernelInfo, MatchesUname) {
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(UnameKernelInfo().Release(), std::string(u.release));
}

}  // namespace
}  // namespace tavro::compat
