/*
 * Drives the cache through its public methods, one fresh cache per test, with each step building
 * on the value the step before it left.
 */
#include "src/Varrowin/Varrowin/VerdictCacheEx.h"

#include <gtest/gtest.h>

namespace {

TEST(VerdictCacheExTest, UpdateOperations) {
  VerdictCacheEx c;
  FileUnique k{1, 2, 3};
  uint32_t bits = 0;
  c.update(k, 2, kVerdictOpReplace, 3);
  c.update(k, 1, kVerdictOpReplace, 3);
  EXPECT_TRUE(c.get(k, &bits));
  EXPECT_EQ(bits, 1u);
  EXPECT_EQ(c.size(), 1u);
  // Or and And ignore the mask: 1 | 4 = 5, then 5 & 4 = 4.
  c.update(k, 4, kVerdictOpOr, 0);
  c.get(k, &bits);
  EXPECT_EQ(bits, 5u);
  c.update(k, 4, kVerdictOpAnd, 0);
  c.get(k, &bits);
  EXPECT_EQ(bits, 4u);
  c.update(k, 0, 9, 0);  // unknown op leaves the value
  c.get(k, &bits);
  EXPECT_EQ(bits, 4u);
  // 4 & 0 = 0 drops the entry, so the next get() misses.
  c.update(k, 0, kVerdictOpAnd, 0);
  EXPECT_FALSE(c.get(k, &bits));
  EXPECT_EQ(bits, 0u);
  c.update(FileUnique{9, 9, 9}, 0, kVerdictOpReplace, 3);  // invalidating the unknown adds nothing
  EXPECT_EQ(c.size(), 0u);
  EXPECT_TRUE(c.set(k, 2));
  EXPECT_TRUE(c.remove(k));
  EXPECT_FALSE(c.remove(k));
}

TEST(VerdictCacheExTest, BoundPurgesHalf) {
  VerdictCacheEx c;
  for (uint64_t i = 0; i < VerdictCacheEx::kLimit; ++i) c.set(FileUnique{0, 0, i}, 1);
  EXPECT_EQ(c.size(), 10000u);
  // This insert meets 10000 entries, drops 5000 and then adds its own.
  c.set(FileUnique{0, 0, 999999}, 2);
  EXPECT_EQ(c.size(), 5001u);
  uint32_t bits = 0;
  EXPECT_TRUE(c.get(FileUnique{0, 0, 999999}, &bits));
  c.clear();
  EXPECT_EQ(c.size(), 0u);
}

}  // namespace
