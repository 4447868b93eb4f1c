#include "base/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace tavro::base {
namespace {

TEST(RandomBytesTest, FillsWholeBuffersThatDiffer) {
  // Larger than one getrandom call is guaranteed to return at once.
  std::array<uint8_t, 1 << 16> a{}, b{};
  ASSERT_TRUE(RandomBytes(a.data(), a.size()).ok());
  ASSERT_TRUE(RandomBytes(b.data(), b.size()).ok());
  EXPECT_NE(a, b);
  int zeros = 0;
  for (uint8_t v : a) zeros += v == 0;
  EXPECT_LT(zeros, 1024);  // about 256 expected
  EXPECT_TRUE(RandomBytes(nullptr, 0).ok());
}

}  // namespace
}  // namespace tavro::base
