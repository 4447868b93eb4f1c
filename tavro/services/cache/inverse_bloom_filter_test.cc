#include "tavro/services/cache/inverse_bloom_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace tavro::services {
namespace {

FilterKey RandomKey(std::mt19937_64& rng) {
  FilterKey k;
  for (size_t i = 0; i < k.size(); i += 8) {
    const uint64_t w = rng();
    for (int b = 0; b < 8; ++b) k[i + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  return k;
}

TEST(InverseBloomFilterTest, AddedKeysAreFoundAndOthersNever) {
  std::mt19937_64 rng(1);
  InverseBloomFilter f(1000);
  EXPECT_EQ(f.Capacity(), 1000u);
  EXPECT_EQ(f.Count(), 0u);
  std::vector<FilterKey> added;
  for (int i = 0; i < 300; ++i) {
    added.push_back(RandomKey(rng));
    EXPECT_TRUE(f.Add(added.back()));
  }
  // A key is forgotten only when a later key took its slot.
  std::set<uint64_t> slots;
  for (auto it = added.rbegin(); it != added.rend(); ++it) {
    const bool newest_in_slot = slots.insert(f.SlotOf(*it)).second;
    EXPECT_EQ(f.Test(*it), newest_in_slot);
  }
  EXPECT_EQ(f.Count(), slots.size());
  for (int i = 0; i < 10000; ++i) EXPECT_FALSE(f.Test(RandomKey(rng)));
}

TEST(InverseBloomFilterTest, OneSlotHoldsTheLastKey) {
  std::mt19937_64 rng(2);
  InverseBloomFilter f(1);
  const FilterKey a = RandomKey(rng), b = RandomKey(rng);
  ASSERT_TRUE(f.Add(a));
  EXPECT_TRUE(f.Test(a));
  ASSERT_TRUE(f.Add(b));
  EXPECT_FALSE(f.Test(a));
  EXPECT_TRUE(f.Test(b));
  EXPECT_EQ(f.Count(), 1u);
  // A key that differs from the slot's key in any one word is not the key.
  for (int word = 0; word < 4; ++word) {
    FilterKey near = b;
    near[8 * word] ^= 1;
    EXPECT_FALSE(f.Test(near)) << word;
  }
}

TEST(InverseBloomFilterTest, AllZeroKeyIsAKeyLikeAnyOther) {
  InverseBloomFilter f(16);
  const FilterKey zero{};
  EXPECT_FALSE(f.Test(zero));
  ASSERT_TRUE(f.Add(zero));
  EXPECT_TRUE(f.Test(zero));
}

TEST(InverseBloomFilterTest, CapacityIsBounded) {
  EXPECT_EQ(InverseBloomFilter(0).Capacity(), 1u);
  EXPECT_EQ(InverseBloomFilter(InverseBloomFilter::kMaxCapacity + 1).Capacity(), InverseBloomFilter::kMaxCapacity);
}

TEST(InverseBloomFilterTest, ForEachListsEveryHeldKeyInSlotOrder) {
  std::mt19937_64 rng(3);
  InverseBloomFilter f(2'000'000);
  std::set<FilterKey> held;
  for (int i = 0; i < 500; ++i) {
    FilterKey k = RandomKey(rng);
    ASSERT_TRUE(f.Add(k));
    held.insert(k);
  }
  std::set<FilterKey> listed;
  uint64_t last_slot = 0;
  bool first = true;
  f.ForEach([&](const FilterKey& k) {
    const uint64_t slot = f.SlotOf(k);
    EXPECT_TRUE(first || slot > last_slot);
    first = false;
    last_slot = slot;
    listed.insert(k);
  });
  EXPECT_EQ(listed, held);
}

TEST(InverseBloomFilterTest, SlotsSpreadOverTheWholeCapacity) {
  std::mt19937_64 rng(4);
  InverseBloomFilter f(10);
  std::vector<int> hits(10);
  for (int i = 0; i < 10000; ++i) ++hits[f.SlotOf(RandomKey(rng))];
  for (int h : hits) EXPECT_GT(h, 800);
}

}  // namespace
}  // namespace tavro::services
