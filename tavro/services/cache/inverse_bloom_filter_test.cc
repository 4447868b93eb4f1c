#include "tavro/services/cache/inverse_bloom_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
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

// Saved keys read in place behave as keys of the filter: found, listed in
// slot order with the keys added since, and pushed out by an add to their
// slot. Keys out of slot order are refused.
TEST(InverseBloomFilterTest, AdoptedKeysActAsAddedOnes) {
  std::mt19937_64 rng(3);
  InverseBloomFilter saved(1000);
  for (int i = 0; i < 200; ++i) saved.Add(RandomKey(rng));
  auto bytes = std::make_shared<std::string>();
  std::vector<FilterKey> kept;
  saved.ForEach([&](const FilterKey& k) {
    kept.push_back(k);
    bytes->append(reinterpret_cast<const char*>(k.data()), k.size());
  });

  InverseBloomFilter f(1000);
  ASSERT_TRUE(f.AdoptBase(bytes, *bytes));
  EXPECT_EQ(f.Count(), kept.size());
  for (const FilterKey& k : kept) EXPECT_TRUE(f.Test(k));
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(f.Test(RandomKey(rng)));

  // One saved key's slot taken by a new key, one new key in a free slot.
  FilterKey rival = RandomKey(rng);
  while (f.SlotOf(rival) != f.SlotOf(kept[5])) rival = RandomKey(rng);
  FilterKey fresh = RandomKey(rng);
  while (f.Test(fresh) || saved.Test(fresh) || [&] {
    for (const FilterKey& k : kept) if (f.SlotOf(k) == f.SlotOf(fresh)) return true;
    return false;
  }()) fresh = RandomKey(rng);
  ASSERT_TRUE(f.Add(rival));
  ASSERT_TRUE(f.Add(fresh));
  EXPECT_FALSE(f.Test(kept[5]));
  EXPECT_TRUE(f.Test(rival));
  EXPECT_TRUE(f.Test(fresh));
  EXPECT_EQ(f.Count(), kept.size() + 1);

  std::vector<FilterKey> listed;
  std::vector<uint64_t> slots;
  f.ForEach([&](const FilterKey& k) {
    listed.push_back(k);
    slots.push_back(f.SlotOf(k));
  });
  EXPECT_EQ(listed.size(), f.Count());
  EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
  EXPECT_EQ(std::set<uint64_t>(slots.begin(), slots.end()).size(), slots.size());
  std::vector<FilterKey> want = kept;
  want.erase(want.begin() + 5);
  want.push_back(rival);
  want.push_back(fresh);
  EXPECT_EQ(std::set<FilterKey>(listed.begin(), listed.end()), std::set<FilterKey>(want.begin(), want.end()));

  // Out of order, or into a filter that holds keys already: refused.
  std::string reversed;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) reversed.append(reinterpret_cast<const char*>(it->data()), 32);
  InverseBloomFilter g(1000);
  EXPECT_FALSE(g.AdoptBase(nullptr, reversed));
  EXPECT_EQ(g.Count(), 0u);
  EXPECT_FALSE(g.Test(kept[0]));
  EXPECT_FALSE(f.AdoptBase(bytes, *bytes));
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
