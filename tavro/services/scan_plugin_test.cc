#include "tavro/services/scan_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "base/vars.h"

namespace tavro::services {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One test: the seed is process-wide, and the first id after it is the
// largest int64 minus (start time + 1).
TEST(ScanPluginValuesTest, IdsStartAtTheStartTimeAndCountDown) {
  const int64_t before = NowNanos();
  InitScanPluginValues();
  const int64_t after = NowNanos();
  const std::string first = NextApEventId();
  const std::string second = NextApEventId();
  for (const auto& id : {first, second}) {
    ASSERT_FALSE(id.empty());
    EXPECT_NE(id[0], '0') << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  const int64_t start = INT64_MAX - static_cast<int64_t>(std::stoull(first, nullptr, 16)) - 1;
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  EXPECT_EQ(std::stoull(first, nullptr, 16) - 1, std::stoull(second, nullptr, 16));

  ApDupScanHits().fetch_add(1);
  EXPECT_NE(base::VarsJson().find("\"ScanApDupHits\""), std::string::npos);
}

std::string IdOf(int64_t counter) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(INT64_MAX - counter));
  return buf;
}

TEST(ScanPluginValuesTest, OnlyIdsOfTheFormGiveACounter) {
  EXPECT_EQ(IdCounter("7ffffffffffffffe"), 1);
  const int64_t now = NowNanos();
  EXPECT_EQ(IdCounter(IdOf(now)), now);
  for (const char* bad : {"", "7ffe", "7FFFFFFFFFFFFFFE", "7ffffffffffffffg", "8000000000000000", "4000000000000000",
                          "0000000000000001", "17ffffffffffffffe", "ffffffffffffffff"}) {
    EXPECT_FALSE(IdCounter(bad).has_value()) << bad;
  }
}

// After the clock stepped back, a new detection still sorts before the
// newest stored one; a seed never lowers the counter.
TEST(ScanPluginValuesTest, IdsSortBeforeTheNewestStoredOne) {
  InitScanPluginValues();
  const std::string ahead = IdOf(NowNanos() + int64_t{86400} * 1000000000);
  EXPECT_GT(NextApEventId(), ahead);  // the clock alone is a day behind
  EXPECT_TRUE(SeedApEventIdsAfter(ahead));
  const std::string next = NextApEventId();
  EXPECT_EQ(next.size(), ahead.size());
  EXPECT_LT(next, ahead);
  EXPECT_EQ(std::stoull(next, nullptr, 16), std::stoull(ahead, nullptr, 16) - 1);
  // An older stored id, or one not of the form, changes nothing.
  EXPECT_TRUE(SeedApEventIdsAfter(IdOf(NowNanos())));
  EXPECT_FALSE(SeedApEventIdsAfter("0000000000000001"));
  EXPECT_EQ(std::stoull(NextApEventId(), nullptr, 16), std::stoull(next, nullptr, 16) - 1);
}

}  // namespace
}  // namespace tavro::services
