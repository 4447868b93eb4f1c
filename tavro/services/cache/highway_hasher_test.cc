/*
 * Compares digests between the hasher New picks and the portable one, with no stored expected
 * values. HashIn feeds the same bytes whole or in pieces, and HashKeyOf and Bytes build repeatable
 * inputs. Where New picks the portable hasher, the comparison still covers the splits.
 */
#include "tavro/services/cache/highway_hasher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::services {
namespace {

HashKey256 HashKeyOf(uint8_t first) {
  HashKey256 k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(first + i);
  return k;
}

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  // The cast keeps the low byte, so the data starts 7, 138, 13 and repeats only after 256 bytes.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + 7);
  return s;
}

// Cuts are offsets into the data in ascending order, not lengths. For 77 bytes, {10, 10, 76}
// appends pieces of 10, 0, 66 and 1 bytes, so a repeated cut tests an empty append.
Digest256 HashIn(Hasher256& h, const std::string& data, const std::vector<size_t>& cuts) {
  h.Reset();
  size_t at = 0;
  for (size_t cut : cuts) {
    h.Append(data.data() + at, cut - at);
    at = cut;
  }
  h.Append(data.data() + at, data.size() - at);
  return h.Finalize();
}

// The vector implementation, when the processor has one, must give the
// portable digests bit for bit, however the bytes are split: saved caches
// move between machines.
TEST(HighwayHasherTest, EveryImplementationAndSplitGivesOneDigest) {
  auto best = Hasher256::New(HashKeyOf(1));
  auto portable = Hasher256::NewPortable(HashKeyOf(1));
  struct Case {
    size_t size;
    std::vector<size_t> cuts;
  };
  // The sizes lie on and around multiples of 32 bytes, the hash's packet size, so cuts leave
  // partial packets to be carried into the next append.
  const Case cases[] = {
      {0, {}},         {1, {}},        {31, {}},          {32, {}},           {33, {16}},
      {63, {1, 2, 3}}, {64, {32}},     {100, {31, 33}},   {12288, {}},        {12288 + 8, {12288}},
      {4096, {4095}},  {5000, {0, 0}}, {77, {10, 10, 76}}};
  for (const Case& c : cases) {
    const std::string data = Bytes(c.size);
    const Digest256 whole = HashIn(*portable, data, {});
    EXPECT_EQ(HashIn(*portable, data, c.cuts), whole) << c.size;
    EXPECT_EQ(HashIn(*best, data, c.cuts), whole) << c.size << " " << Hasher256::BestTarget();
  }
}

TEST(HighwayHasherTest, KeyAndBytesBothMatter) {
  auto a = Hasher256::New(HashKeyOf(1));
  auto b = Hasher256::New(HashKeyOf(2));
  const std::string data = Bytes(40);
  EXPECT_NE(HashIn(*a, data, {}), HashIn(*b, data, {}));
  std::string other = data;
  // Flips one bit of the last byte, which lies in the 8-byte tail after the first full packet.
  other[39] ^= 1;
  EXPECT_NE(HashIn(*a, data, {}), HashIn(*a, other, {}));
  // Reset forgets what came before.
  a->Append("junk", 4);
  // HashIn resets first, so the hasher that took the junk must match a new one.
  EXPECT_EQ(HashIn(*a, data, {}), HashIn(*Hasher256::New(HashKeyOf(1)), data, {}));
}

}  // namespace
}  // namespace tavro::services
