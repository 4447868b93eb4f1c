/*
 * Checks the slot rule against fixed hash values, the id key against a second hasher, and the
 * filter's memory through a forced slot collision.
 */
#include "tavro/cloud/upload/forwarded_filter.h"

#include <gtest/gtest.h>

#include <string>

#include "tavro/cloud/gateway_types.h"

namespace tavro::cloud::upload {
namespace {

TEST(ForwardedFilterTest, SlotRuleIsFnv1NotFnv1a) {
  const std::string a = "a", foobar = "foobar";
  EXPECT_EQ(Fnv1_32(nullptr, 0), 0x811c9dc5u);
  // Multiplying first gives 0x050c5d1f from the start value; the xor with 'a' (0x61) then gives
  // 0x050c5d7e. The other order would give a different number.
  EXPECT_EQ(Fnv1_32(reinterpret_cast<const uint8_t*>(a.data()), a.size()), 0x050c5d7eu);
  EXPECT_EQ(Fnv1_32(reinterpret_cast<const uint8_t*>(foobar.data()), foobar.size()), 0x31f0b262u);
  ReportKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(ForwardedFilter::SlotOf(k), Fnv1_32(k.data(), k.size()) % 1000);
}

TEST(ForwardedFilterTest, KeyIsKeyedHighwayHashOfTheId) {
  ForwardedFilter f;
  // The portable hasher has the same seed, so the filter's keys must not depend on which
  // implementation New picks.
  auto portable = services::Hasher256::NewPortable(HashSeedKey());
  const std::string id = "ffffff9e3c2a1b00";
  portable->Append(id.data(), id.size());
  EXPECT_EQ(f.KeyOf(id), portable->Finalize());
  // The hasher starts afresh for every id.
  EXPECT_EQ(f.KeyOf(id), f.KeyOf(id));
  EXPECT_NE(f.KeyOf(id), f.KeyOf("ffffff9e3c2a1b01"));
}

TEST(ForwardedFilterTest, RemembersWhatWasAddedUntilItsSlotIsTaken) {
  ForwardedFilter f;
  EXPECT_FALSE(f.WasForwarded("r-1"));
  f.MarkForwarded("r-1");
  EXPECT_TRUE(f.WasForwarded("r-1"));
  EXPECT_FALSE(f.WasForwarded("r-2"));

  // Two ids whose keys share a slot: the later one wins.
  const size_t slot = ForwardedFilter::SlotOf(f.KeyOf("r-1"));
  std::string other;
  // The search starts at 2 so that "r-1" cannot match itself; with 1000 slots it takes about a
  // thousand ids on average.
  for (int i = 2; other.empty(); ++i) {
    std::string id = "r-" + std::to_string(i);
    if (ForwardedFilter::SlotOf(f.KeyOf(id)) == slot) other = id;
  }
  EXPECT_FALSE(f.WasForwarded(other));
  f.MarkForwarded(other);
  EXPECT_TRUE(f.WasForwarded(other));
  EXPECT_FALSE(f.WasForwarded("r-1"));
}

}  // namespace
}  // namespace tavro::cloud::upload
