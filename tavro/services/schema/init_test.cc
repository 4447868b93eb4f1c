// The package's start, each test in a process of its own (ctest runs every
// test case separately), so that each sees an uninitialised package.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "base/vars.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/schema/registry.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::services {
namespace {

TEST(InitTest, ValuesAreMadeOnce) {
  ASSERT_FALSE(PackageInitialised());
  ASSERT_FALSE(InitPackage());
  EXPECT_TRUE(PackageInitialised());
  EXPECT_EQ(AclLocalId().size(), 32u);
  EXPECT_NE(Types().FindEnum("services.Permission"), nullptr);
  EXPECT_EQ(PermissionsAll().size(), 13u);
  EXPECT_TRUE(AclLocalSecurityContext().Check(PermissionsAll()));
  // What other owners publish is not the package's to make.
  EXPECT_EQ(base::VarsJson().find("ScanCleanCacheHits"), std::string::npos);
  EXPECT_EQ(base::VarsJson().find("ScanApDupHits"), std::string::npos);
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
