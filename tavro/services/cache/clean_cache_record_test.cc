/*
 * Pins the saved form of a cache record and the decoder's answer to damaged ones. One sample
 * record of three keys serves most tests: it is compared with a file kept in the source tree, that
 * file is decoded back to the same header and keys, and altered copies must each fail with a given
 * error. Copies changed behind the checksum are resealed, or the checksum would hide the check
 * under test.
 */
#include "tavro/services/cache/clean_cache_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "base/testing/temp_dir.h"

namespace tavro::services {
namespace {

const std::string kGolden = std::string(TAVRO_SOURCE_DIR) + "/tavro/services/cache/testdata/clean_cache_record.bin";

FilterKey KeyOf(uint8_t seed) {
  FilterKey k;
  // The cast wraps at 256. Seeds 1, 2 and 3 start at 37, 74 and 111, so keys that are swapped or
  // shifted do not compare equal.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 37 + i);
  return k;
}

CacheRecordHeader SampleHeader() {
  return {.kind = 1,
          .role = CacheFilterRole::kContent,
          .key_id = 0x0123456789abcdef,
          .capacity = 2'000'000,
          .versions = {.definitions = "2026.12.17.0815", .engine = "4.2.1"}};
}

std::string SampleRecord() {
  CacheRecordWriter w(SampleHeader());
  for (uint8_t i = 1; i <= 3; ++i) w.Add(KeyOf(i));
  return w.Finish();
}

// The checksum recomputed after a change, so that the checks behind it are
// reached.
std::string Reseal(std::string bytes) {
  // Needs at least 8 bytes, or the size subtraction wraps.
  const uint64_t sum = CacheRecordChecksum(std::string_view(bytes).substr(0, bytes.size() - 8));
  for (int i = 0; i < 8; ++i) bytes[bytes.size() - 8 + i] = static_cast<char>(sum >> (8 * i));
  return bytes;
}

// Overwrites in place, so every later offset stays valid; the cases below use 24 for the capacity
// and 32 for the count.
void PutU64(std::string& s, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// Set TAVRO_UPDATE_GOLDEN=1 to rewrite the file after a deliberate change of
// the saved form (and raise the format number with it).
TEST(CleanCacheRecordTest, SavedFormIsByteExact) {
  const std::string bytes = SampleRecord();
  if (std::getenv("TAVRO_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream closes at the end of this statement, so the read below finds the file
    // complete.
    std::ofstream(kGolden, std::ios::binary | std::ios::trunc) << bytes;
  }
  EXPECT_EQ(bytes, base::testing::ReadFile(kGolden));
  // 172 bytes in all; the 15 and 5 are the lengths of the two version texts, so the keys start at
  // offset 68.
  EXPECT_EQ(bytes.size(), 40u + 4 + 15 + 4 + 5 + 3 * 32 + 8);
}

TEST(CleanCacheRecordTest, GoldenRecordDecodes) {
  const std::string bytes = base::testing::ReadFile(kGolden);
  auto r = DecodeCacheRecord(bytes);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->header, SampleHeader());
  // Stops the test on a wrong count, since Key does not check its index.
  ASSERT_EQ(r->count, 3u);
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(r->Key(i), KeyOf(i + 1));
}

TEST(CleanCacheRecordTest, EmptyRecordAndLongVersionTexts) {
  CacheRecordHeader h = SampleHeader();
  // The writer cuts these 1000 characters to 256, and the record must still decode.
  h.versions.definitions = std::string(1000, 'd');
  std::string bytes = CacheRecordWriter(h).Finish();
  auto r = DecodeCacheRecord(bytes);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->count, 0u);
  EXPECT_EQ(r->header.versions.definitions, std::string(kMaxCacheVersionText, 'd'));
}

TEST(CleanCacheRecordTest, DamageIsReportedNeverTrusted) {
  const std::string good = SampleRecord();
  struct Case {
    const char* name;
    std::function<std::string()> make;
    const char* error;
  };
  // Each case alters its own copy of `good`, so changes do not add up. The decoder reports the
  // first check that fails, which is why the order of its checks matters here: a cut of 20 bytes
  // leaves 152, enough to pass the size check and fail at the checksum.
  const Case cases[] = {
      {"empty", [] { return std::string(); }, "truncated"},
      {"header only", [&] { return good.substr(0, 40); }, "truncated"},
      {"cut in the keys", [&] { return good.substr(0, good.size() - 20); }, "checksum mismatch"},
      {"one bit flipped in a key", [&] { std::string s = good; s[100] ^= 4; return s; }, "checksum mismatch"},
      {"checksum flipped", [&] { std::string s = good; s.back() ^= 1; return s; }, "checksum mismatch"},
      {"other magic", [&] { std::string s = good; s[0] = 'X'; return Reseal(s); }, "not a clean-file cache record"},
      {"other format", [&] { std::string s = good; s[4] = 2; return Reseal(s); }, "unknown format"},
      {"unknown role", [&] { std::string s = good; s[12] = 9; return Reseal(s); }, "unknown filter role"},
      {"capacity 0", [&] { std::string s = good; PutU64(s, 24, 0); return Reseal(s); }, "bad capacity"},
      {"capacity too large", [&] { std::string s = good; PutU64(s, 24, uint64_t{1} << 40); return Reseal(s); },
       "bad capacity"},
      {"more keys than slots", [&] { std::string s = good; PutU64(s, 24, 2); return Reseal(s); },
       "more keys than slots"},
      {"count says more", [&] { std::string s = good; PutU64(s, 32, 4); return Reseal(s); },
       "size does not match the key count"},
      {"count overflows", [&] { std::string s = good; PutU64(s, 32, ~uint64_t{0} / 32 + 2); PutU64(s, 24, 1 << 20);
         // The count is 2^59 + 1, and times 32 that wraps to just 32 in 64 bits. The capacity of
         // 2^20 rules it out before the sizes are compared.
         return Reseal(s); }, "more keys than slots"},
      {"stray bytes", [&] { std::string s = good; s.insert(s.size() - 8, "xyz"); return Reseal(s); },
       "size does not match the key count"},
      {"version text too long", [&] { std::string s = good; s[41] = 2; return Reseal(s); }, "bad version text"},
      {"version text past the end", [&] { std::string s = good; s[43] = 0x7f; return Reseal(s); },
       "bad version text"},
  };
  for (const Case& c : cases) {
    // Kept in a local because a decoded record points into these bytes.
    const std::string bytes = c.make();
    auto r = DecodeCacheRecord(bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Text(), std::string("corrupt clean-file cache record: ") + c.error) << c.name;
  }
}

}  // namespace
}  // namespace tavro::services
