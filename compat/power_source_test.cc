/*
 * Builds a small supply tree for each case and checks the estimate, including which of the two
 * special values comes back. Each attribute is written with a trailing newline, so the trimming is
 * exercised as well. Each case gets its own folder, which keeps its supplies out of the next one.
 */
#include "compat/power_source.h"

#include <gtest/gtest.h>

#include "compat/test_util.h"

namespace tavro::compat {
namespace {

// One folder of the tree: name is the directory and attrs maps file names to contents. An
// attribute left out means that its file does not exist.
struct Supply {
  std::string name;
  std::map<std::string, std::string> attrs;
};

TEST(SysfsPowerSource, Table) {
  struct Case {
    const char* what;
    std::vector<Supply> supplies;
    double want;
  };
  // The two rates work out as 20000000 / 10000000 * 3600 = 7200 and 1000 / 4000 * 3600 = 900. In
  // the still-estimating case power_now is 0 and the charge files are absent, so neither pair is
  // usable and the result is kTimeRemainingUnknown.
  const Case cases[] = {
      {"no supplies: external", {}, kTimeRemainingUnlimited},
      {"desktop with mains", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, kTimeRemainingUnlimited},
      {"laptop charging",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"}}}},
       kTimeRemainingUnlimited},
      {"on battery with energy rate",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0",
         {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "20000000"}, {"power_now", "10000000"}}}},
       7200.0},
      {"on battery with charge rate",
       {{"BAT0",
         {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "1000"}, {"current_now", "4000"}}}},
       900.0},
      {"on battery, still estimating",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"power_now", "0"}}}},
       kTimeRemainingUnknown},
      {"unknown battery state counts as external",
       {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}},
       kTimeRemainingUnlimited},
      {"battery without status", {{"BAT0", {{"type", "Battery"}}}}, kTimeRemainingUnlimited},
      {"discharging but mains online",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}},
       kTimeRemainingUnlimited},
      {"peripheral battery ignored",
       {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}},
       kTimeRemainingUnlimited},
      {"supply without type ignored", {{"odd", {{"status", "Discharging"}}}}, kTimeRemainingUnlimited},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    for (const auto& s : c.supplies) {
      for (const auto& [k, v] : s.attrs) dir.Write(s.name + "/" + k, v + "\n");
    }
    SysfsPowerSource source(dir.path());
    EXPECT_DOUBLE_EQ(source.TimeRemainingEstimate(), c.want) << c.what;
  }
}

TEST(SysfsPowerSource, MissingFolderIsExternalPower) {
  // Here opendir itself fails, a different path from the empty folder in the table, though both
  // give the same value.
  SysfsPowerSource source("/nonexistent/power_supply");
  EXPECT_EQ(source.TimeRemainingEstimate(), kTimeRemainingUnlimited);
}

}  // namespace
}  // namespace tavro::compat
