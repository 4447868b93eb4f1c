// The package's start, each test in a process of its own (ctest runs every
// test case separately), so that each sees an uninitialised package.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/vars.h"
#include "tavro/services/package.h"
#include "tavro/services/registry.h"
#include "tavro/services/security_context.h"

namespace tavro::services {
namespace {

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(InitTest, ValuesThenStepsInOrder) {
  ASSERT_FALSE(PackageInitialised());
  std::vector<std::string> order;
  InitSteps steps;
  steps.rebuild_package_version = [&] {
    // Step 0 has run: the permission list exists.
    order.push_back("version:" + std::to_string(PermissionsAll().size()));
    // The values come before the steps.
    EXPECT_EQ(AclLocalId().size(), 32u);
    EXPECT_NE(Types().FindEnum("services.Permission"), nullptr);
  };
  steps.init_device_crypt = [&] {
    order.push_back("crypt");
    EXPECT_EQ(base::VarsJson().find("ScanCleanCacheHits"), std::string::npos);
    return base::Error();
  };
  const int64_t before = NowNanos();
  ASSERT_FALSE(InitPackage(steps));
  const int64_t after = NowNanos();
  EXPECT_EQ(order, (std::vector<std::string>{"version:13", "crypt"}));
  EXPECT_TRUE(PackageInitialised());
  EXPECT_NE(base::VarsJson().find("ScanCleanCacheHits"), std::string::npos);
  EXPECT_NE(base::VarsJson().find("ScanApDupHits"), std::string::npos);

  // The first on-access id is the largest int64 minus (start time + 1).
  const int64_t start = INT64_MAX - static_cast<int64_t>(std::stoull(NextApEventId(), nullptr, 16)) - 1;
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);

  EXPECT_TRUE(AclLocalSecurityContext().Check(PermissionsAll()));
}

TEST(InitTest, DeviceCryptFailureStopsTheStart) {
  InitSteps steps;
  bool version = false;
  steps.rebuild_package_version = [&] { version = true; };
  steps.init_device_crypt = [] { return base::Error::New("no host identity"); };
  base::Error err = InitPackage(steps);
  EXPECT_EQ(err.Text(), "no host identity");
  EXPECT_TRUE(version);
  EXPECT_FALSE(PackageInitialised());
  EXPECT_EQ(base::VarsJson().find("ScanCleanCacheHits"), std::string::npos);
}

std::string RunProbe() {
  std::array<char, 128> buf{};
  std::string out;
  FILE* p = popen(TAVRO_IDENTITY_PROBE, "r");
  if (p == nullptr) return out;
  while (fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
  EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST(InitTest, TwoStartsGiveTwoIdentities) {
  const std::string a = RunProbe();
  const std::string b = RunProbe();
  ASSERT_EQ(a.size(), 33u) << a;  // 32 characters and the newline
  ASSERT_EQ(b.size(), 33u) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tavro::services
