#include "tavro/services/scan_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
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

}  // namespace
}  // namespace tavro::services
