/*
 * Checks the process-wide build identity: the form of the built-in values, the two editions, and
 * the package version derived from version and number. The values are global, so the fixture saves
 * them before each test and puts them back afterwards. RebuildPackageVersion() follows each
 * SetBuildVersion() to bring the package version up to date.
 */
#include "tavro/services/build_info.h"

#include <gtest/gtest.h>

#include "core/base/strings.h"

namespace tavro::services {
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
    // Comes last, so that the package version is derived from the restored values.
    RebuildPackageVersion();
  }
  std::string version_, number_, commit_, product_;
};

TEST_F(BuildInfoTest, BuiltValuesHaveTheirForms) {
  EXPECT_TRUE(update::ParseVersion(BuildVersion()).ok());
  // Three parts, because the build number becomes the fourth: 2.3.4 with 56 gives 2.3.4.56.
  EXPECT_EQ(base::Split(BuildVersion(), '.').size(), 3u);
  EXPECT_TRUE(base::ParseUint(BuildNumber()).has_value());
  EXPECT_FALSE(BuildDate().empty());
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
  EXPECT_EQ(PackageVersion().LongVersion(), "2.3.4.56");
  EXPECT_EQ(PackageVersion().commit, "c0ffee");

  SetBuildVersion("2.3.4.5", "6", "x");  // five parts: no version
  RebuildPackageVersion();
  EXPECT_EQ(PackageVersion().LongVersion(), "2.3.4.56");
  // The setter keeps the text unchecked, so it can differ from the package version.
  EXPECT_EQ(BuildVersion(), "2.3.4.5");
}

}  // namespace
}  // namespace tavro::services
