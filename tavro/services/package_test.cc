/*
 * The package is checked as it stands after a start: tests on the PackageTest fixture bring it up
 * first because guarded accessors abort otherwise, while RandString, ZeroData and the fixed errors
 * are tested without it. The counters and the event id sequence are shared by the whole process,
 * so tests compare them with values read beforehand and not with absolute ones.
 */
#include "tavro/services/package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "core/base/vars.h"
#include "tavro/services/errors.h"
#include "tavro/services/testing/init.h"

namespace tavro::services {
namespace {

// Explicit ranges keep the answer independent of the locale. An empty string passes, so callers
// check the length separately.
bool AllAlnum(const std::string& s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::EnsurePackage()); }
};

TEST_F(PackageTest, InternalIdentity) {
  const std::string& id = AclLocalId();
  EXPECT_EQ(id.size(), 32u);
  EXPECT_TRUE(AllAlnum(id)) << id;
}

TEST_F(PackageTest, SecondInitChangesNothing) {
  // This must be a copy, as a reference would follow any change and the comparison below could not
  // fail.
  const std::string before = AclLocalId();
  // True means that an error came back.
  EXPECT_TRUE(InitPackage());
  EXPECT_EQ(AclLocalId(), before);
  EXPECT_TRUE(PackageInitialised());
}

TEST(RandStringTest, LettersAndDigitsOnly) {
  auto empty = RandString(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  // A batch yields at most 64 characters, so 4096 of them take at least 64 refills.
  auto a = RandString(4096);
  auto b = RandString(4096);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 4096u);
  EXPECT_TRUE(AllAlnum(*a));
  EXPECT_NE(*a, *b);
  // Every one of the 62 characters turns up in 4096 draws.
  EXPECT_EQ(std::set<char>(a->begin(), a->end()).size(), 62u);
}

TEST_F(PackageTest, HashSeedKeyIsTheBuildSetting) {
  const std::string hex = TAVRO_HASH_SEED_KEY;
  ASSERT_EQ(hex.size(), 64u);
  const auto& key = HashSeedKey();
  // Byte i comes from digits 2i and 2i + 1, so the last byte, 31, uses digits 62 and 63.
  for (size_t i = 0; i < key.size(); ++i) {
    EXPECT_EQ(key[i], std::stoul(hex.substr(2 * i, 2), nullptr, 16)) << i;
  }
}

TEST(ZeroDataTest, TwelveKilobytesOfZero) {
  auto z = ZeroData();
  ASSERT_EQ(z.size(), 12288u);
  for (uint8_t b : z) ASSERT_EQ(b, 0);
}

TEST_F(PackageTest, ApEventIdsCountDown) {
  const std::string first = NextApEventId();
  const std::string second = NextApEventId();
  for (const auto& id : {first, second}) {
    ASSERT_FALSE(id.empty());
    // The id is printed without padding, so it must not start with a zero.
    EXPECT_NE(id[0], '0') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_EQ(std::stoull(first, nullptr, 16) - 1, std::stoull(second, nullptr, 16));
}

TEST_F(PackageTest, PermissionsAll) {
  std::vector<Permission> want;
  for (int p = 0; p <= 11; ++p) want.push_back(static_cast<Permission>(p));
  // Number 12 is left out, so the list has 13 entries: 0 to 11 and then this one.
  want.push_back(ScheduledScanActions);
  EXPECT_EQ(PermissionsAll(), want);
}

TEST_F(PackageTest, CountersArePublished) {
  const int64_t before = CleanCacheHits().load();
  CleanCacheHits().fetch_add(5);
  ApDupScanHits().fetch_add(1);
  const std::string vars = base::VarsJson();
  EXPECT_NE(vars.find("\"ScanCleanCacheHits\": " + std::to_string(before + 5)), std::string::npos) << vars;
  EXPECT_NE(vars.find("\"ScanApDupHits\""), std::string::npos) << vars;
}

TEST(ErrorsTest, FixedTexts) {
  struct Case {
    const base::Error& err;
    std::string text;
  };
  const std::vector<Case> cases = {
      {ErrAccessDenied(), "access denied"},
      {EOE(), "end of enumeration"},
      {ErrNoScan(), "scanning not initialized"},
      {ErrNoAp(), "kernel extension not available, check privileges"},
      {ErrInvalidFormat(), "invalid format"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Text(), c.text);
    EXPECT_TRUE(c.err.Is(c.err));
    // Another error with the same text is not the same value.
    EXPECT_FALSE(base::Error::New(c.text).Is(c.err)) << c.text;
  }
  // A prefix changes the text, but the error is still recognised.
  EXPECT_TRUE(EOE().Prefix("walk").Is(EOE()));
}

}  // namespace
}  // namespace tavro::services
