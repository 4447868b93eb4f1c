/*
 * Checks the package values after start-up, the random strings and the fixed errors. Tests that
 * read package values use the PackageTest fixture, which asserts that EnsurePackage succeeded,
 * because the accessors abort the process while the package is not ready. RandString and the error
 * values do not depend on that state and use plain tests.
 */
#include "tavro/services/schema/package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::services {
namespace {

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
  const std::string before = AclLocalId();
  // An Error converts to true when it holds a failure, so this expects the second call to be
  // refused.
  EXPECT_TRUE(InitPackage());
  EXPECT_EQ(AclLocalId(), before);
  EXPECT_TRUE(PackageInitialised());
}

TEST(RandStringTest, LettersAndDigitsOnly) {
  // Length 0 never enters the drawing loop, so the result is an empty string and not an error.
  auto empty = RandString(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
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

TEST_F(PackageTest, PermissionsAll) {
  std::vector<Permission> want;
  for (int p = 0; p <= 11; ++p) want.push_back(static_cast<Permission>(p));
  // The numbers jump from 11 to 13, so this member is added outside the loop.
  want.push_back(ScheduledScanActions);
  EXPECT_EQ(PermissionsAll(), want);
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
  // A prefixed error still matches the value it was made from, so context can be added on the way
  // up.
  EXPECT_TRUE(EOE().Prefix("walk").Is(EOE()));
}

}  // namespace
}  // namespace tavro::services
