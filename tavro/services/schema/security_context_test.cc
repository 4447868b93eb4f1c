/*
 * Checks permission decisions for the in-process context, for a caller that merely bears its name,
 * and for ordinary callers with various sets. The fixture makes sure the package is set up first;
 * if that fails, the test body does not run.
 */
#include "tavro/services/schema/security_context.h"

#include <gtest/gtest.h>

#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::services {
namespace {

class SecurityContextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::EnsurePackage()); }
};

TEST_F(SecurityContextTest, InternalIdentityPassesEveryCheck) {
  SecurityContext sc = AclLocalSecurityContext();
  EXPECT_EQ(sc.Identity(), AclLocalId());
  EXPECT_TRUE(sc.Internal());
  EXPECT_TRUE(sc.Permissions().empty());
  EXPECT_TRUE(sc.Check(PermissionsAll()));
  for (Permission p : PermissionsAll()) {
    EXPECT_TRUE(sc.Check({p}));
    // An error converts to true when it holds one, so false here means that access is granted.
    EXPECT_FALSE(sc.Assert({p}));
  }
  // Number 12 has no member in the enumeration; it passes because the internal flag is tested
  // before the set.
  EXPECT_TRUE(sc.Check({static_cast<Permission>(12)}));
}

// A caller that only carries the identity's text, as a certificate's common
// name would, is checked like anyone else.
TEST_F(SecurityContextTest, IdentityTextAloneGivesNoRights) {
  SecurityContext sc(AclLocalId(), {});
  EXPECT_FALSE(sc.Internal());
  EXPECT_FALSE(sc.Check({ScanRun}));
  EXPECT_TRUE(sc.Assert({ScanRun}).Is(ErrAccessDenied()));
}

TEST_F(SecurityContextTest, Checks) {
  struct Case {
    std::set<Permission> held;
    std::vector<Permission> wanted;
    bool pass;
  };
  // Asking for nothing passes even with an empty set, one missing permission fails the whole list,
  // and order does not matter.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {{}, {ScanRun}, false},
      {{ScanRun}, {ScanRun}, true},
      {{ScanRun, ApState}, {ApState, ScanRun}, true},
      {{ScanRun}, {ScanRun, ApState}, false},
      {{ScheduledScanActions}, {ScheduledScanActions}, true},
      {{ScheduleScanManage}, {ScheduledScanActions}, false},
  };
  for (const auto& c : cases) {
    SecurityContext sc("ui", c.held);
    EXPECT_EQ(sc.Check(c.wanted), c.pass);
    base::Error err = sc.Assert(c.wanted);
    EXPECT_EQ(err.ok(), c.pass);
    if (!c.pass) {
      EXPECT_TRUE(err.Is(ErrAccessDenied()));
      EXPECT_EQ(err.Text(), "access denied");
    }
  }
}

}  // namespace
}  // namespace tavro::services
