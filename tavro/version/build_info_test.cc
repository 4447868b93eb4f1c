/*
 * Checks the build identity strings, the two product editions and the package record derived from
 * the strings. The first two tests only read; the last one overwrites the strings and calls
 * RebuildPackageVersion() to carry them into PackageVersion(). That state is process-wide, so the
 * fixture saves the strings before each test and puts them back afterwards.
 */
#include "tavro/version/build_info.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/strings.h"

namespace tavro::version {
namespace {

// Restores the process-wide identity after each test.
class BuildInfoTest : public testing::Test {
 protected:
  void SetUp() override {
    version_ = BuildVersion();
    number_ = BuildNumber();
    commit_ = BuildCommit();
    product_ = BuildProductName();
  }
  void TearDown() override {
    SetBuildVersion(version_, number_, commit_);
    SetBuildProductName(product_);
    // Must come after the setters, because the record is built from the current strings and could
    // otherwise keep a test's 2.3.4.56.
    RebuildPackageVersion();
  }
  std::string version_, number_, commit_, product_;
};

TEST_F(BuildInfoTest, BuiltValuesHaveTheirForms) {
  EXPECT_TRUE(update::ParseVersion(BuildVersion()).ok());
  EXPECT_EQ(base::Split(BuildVersion(), '.').size(), 3u);
  EXPECT_TRUE(base::ParseUint(BuildNumber()).has_value());
  // The build day, and the short identifier of the source revision (none
  // outside a repository).
  EXPECT_TRUE(std::regex_match(BuildDate(), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}"))) << BuildDate();
  // The optional group accepts exactly seven hex digits or an empty string.
  EXPECT_TRUE(std::regex_match(BuildCommit(), std::regex("([0-9a-f]{7})?"))) << BuildCommit();
  EXPECT_TRUE(BuildProductName() == BuildProductTPE().name ||
              BuildProductName() == BuildProductTBE().name);
}

TEST_F(BuildInfoTest, Editions) {
  EXPECT_EQ(BuildProductTPE().name, "TAVRO Personal");
  EXPECT_EQ(BuildProductTPE().code, "422");
  EXPECT_EQ(BuildProductTPE().sku, "TAVRO_MAC_EN");
  EXPECT_EQ(BuildProductTBE().name, "TAVRO Business");
  EXPECT_EQ(BuildProductTBE().code, "443");
  EXPECT_EQ(BuildProductTBE().sku, "TBE");
}

TEST_F(BuildInfoTest, RebuildKeepsPreviousRecordOnBadVersion) {
  SetBuildVersion("2.3.4", "56", "c0ffee");
  RebuildPackageVersion();
  // The build number becomes the fourth part: 2.3.4 and 56 give 2.3.4.56.
  EXPECT_EQ(PackageVersion().LongVersion(), "2.3.4.56");
  EXPECT_EQ(PackageVersion().commit, "c0ffee");

  SetBuildVersion("2.3.4.5", "6", "x");  // five parts: no version
  RebuildPackageVersion();
  EXPECT_EQ(PackageVersion().LongVersion(), "2.3.4.56");
  // The setter keeps the rejected string, so after a failed rebuild BuildVersion() and
  // PackageVersion() differ.
  EXPECT_EQ(BuildVersion(), "2.3.4.5");
}

}  // namespace
}  // namespace tavro::version
