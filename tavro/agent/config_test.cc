/*
 * Checks which fields each Config setter writes and which inputs leave the record as it was. Every
 * test starts from its own record, built by BuildDefaults with a fake host, so a setter applied in
 * one test doesn't reach the next. The expected values start from the personal edition, and the
 * product code is checked beside the update code because the product setters must change both
 * together.
 */
#include "tavro/agent/config.h"

#include <gtest/gtest.h>

#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/default_config.h"

namespace tavro::agent {
namespace {

// With a home set, BuildDefaults creates no support or log folder. The record is copied out while
// the temporary Defaults still holds it, so the returned value outlives it.
Config DefaultConfig() {
  FakeConfigHost host;
  host.env["TAVRO_AGENT_HOME"] = "/opt/t";
  return *BuildDefaults(host, "/opt/t/tavro").config;
}

TEST(ConfigSettersTest, SetLogLevelSetsEveryService) {
  Config c = DefaultConfig();
  c.SetLogLevel(0);
  ASSERT_EQ(c.core.log.services.size(), 2u);
  for (const auto& s : c.core.log.services) EXPECT_EQ(s.level, 0);
  c.SetLogLevel(6);
  for (const auto& s : c.core.log.services) EXPECT_EQ(s.level, 6);
  // With no log service listed there is nothing to set, and the setter must not add an entry.
  c.core.log.services.clear();
  c.SetLogLevel(2);
  EXPECT_TRUE(c.core.log.services.empty());
}

TEST(ConfigSettersTest, SetInteractiveIsUnconditional) {
  Config c = DefaultConfig();
  c.SetInteractive(true);
  EXPECT_TRUE(c.core.log.interactive);
  c.SetInteractive(false);
  EXPECT_FALSE(c.core.log.interactive);
}

TEST(ConfigSettersTest, SetProductInfoTakesNonEmptyArguments) {
  // An empty argument keeps the present value. With only "500" given, both codes become 500 while
  // vendor and SKU stay.
  struct Case {
    const char *code, *vendor, *sku;
    const char *want_code, *want_upd_code, *want_vendor, *want_sku;
  } cases[] = {
      {"", "", "", "422", "422", "Mac", "TAVRO_MAC_EN"},
      {"500", "", "", "500", "500", "Mac", "TAVRO_MAC_EN"},
      {"", "Acme", "", "422", "422", "Acme", "TAVRO_MAC_EN"},
      {"", "", "SKU1", "422", "422", "Mac", "SKU1"},
      {"7", "V", "S", "7", "7", "V", "S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + "/" + c.vendor + "/" + c.sku);
    Config cfg = DefaultConfig();
    cfg.SetProductInfo(c.code, c.vendor, c.sku);
    EXPECT_EQ(cfg.product_code, c.want_code);
    EXPECT_EQ(cfg.core.app_update.code, c.want_upd_code);
    EXPECT_EQ(cfg.core.app_update.vendor, c.want_vendor);
    EXPECT_EQ(cfg.product_sku, c.want_sku);
  }
}

TEST(ConfigSettersTest, SetProductSwitchesEditionByExactName) {
  Config c = DefaultConfig();
  c.SetProduct("TAVRO Business");
  EXPECT_EQ(c.product_code, "443");
  EXPECT_EQ(c.product_sku, "TBE");
  EXPECT_EQ(c.core.app_update.code, "443");
  EXPECT_EQ(c.core.app_update.product_name, "TAVRO Business");

  c.SetProduct("tavro personal");  // not exact: no change
  EXPECT_EQ(c.product_code, "443");
  c.SetProduct("");
  EXPECT_EQ(c.product_code, "443");

  c.SetProduct("TAVRO Personal");
  EXPECT_EQ(c.product_code, "422");
  EXPECT_EQ(c.product_sku, "TAVRO_MAC_EN");
  EXPECT_EQ(c.core.app_update.product_name, "TAVRO Personal");
}

TEST(ConfigSettersTest, CodeFlagAfterEditionKeepsEditionSku) {
  Config c = DefaultConfig();
  c.SetProduct("TAVRO Business");
  // The empty SKU argument must not bring back the personal SKU.
  c.SetProductInfo("500", "", "");
  EXPECT_EQ(c.product_code, "500");
  EXPECT_EQ(c.core.app_update.code, "500");
  EXPECT_EQ(c.product_sku, "TBE");
}

}  // namespace
}  // namespace tavro::agent
