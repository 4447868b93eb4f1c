/*
 * Checks who may call which operation, from the permission table up to the finished front. The
 * table is compared with the service's schema, the gate is then run against a made-up resolver and
 * against the real access control, and at the end whole calls go through the agent. A refusal by
 * the gate is told from a failure behind it by the error: access denied comes from the gate, other
 * texts come from a handler. Tests that build a gate or an agent run EnsurePackage first.
 */
#include "tavro/agent/tavro_agent.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::agent {
namespace {

using services::Permission;

// The table has exactly one row per operation of the service, in the
// schema's order, and every row that asserts names its permission.
TEST(OperationPermissionsTest, OneRowPerOperation) {
  const auto& methods = services::TavroAgentMethods();
  const auto rows = OperationPermissions();
  // An assertion, not an expectation, because the loop uses one index for both lists.
  ASSERT_EQ(rows.size(), methods.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].operation, methods[i].name) << i;
    // Compares addresses, not contents: the lookup has to return the table's own row. Two rows
    // with the same name would fail here, since one lookup cannot return both.
    EXPECT_EQ(FindOperationPermission(methods[i].name), &rows[i]);
    if (rows[i].check == PermissionCheck::kAssert) {
      EXPECT_TRUE(rows[i].permission.has_value()) << rows[i].operation;
    }
    // A row without a check cannot refuse a call, so a message for refusals would have no use
    // there.
    if (rows[i].check == PermissionCheck::kNone) {
      EXPECT_TRUE(rows[i].denied_log.empty()) << rows[i].operation;
    }
  }
  EXPECT_EQ(FindOperationPermission("NoSuchOperation"), nullptr);
}

TEST(OperationPermissionsTest, Rows) {
  struct Case {
    const char* operation;
    PermissionCheck check;
    std::optional<Permission> permission;
    const char* denied_log;
  };
  // A sample with the less obvious combinations: a check left to the store may name a permission
  // (GetExcludedPaths) or none (ToggleFeature), and an asserted row may have no message of its own
  // for a refusal (ApRemediate, UpdateDefinitions).
  const std::vector<Case> cases = {
      {"GetFeatures", PermissionCheck::kNone, std::nullopt, ""},
      {"ToggleFeature", PermissionCheck::kByStore, std::nullopt, ""},
      {"ScanCreate", PermissionCheck::kAssert, services::ScanRun, "scan create denied"},
      {"ScanStop", PermissionCheck::kAssert, services::ScanRun, "scan stop denied"},
      {"RemoveScanReport", PermissionCheck::kAssert, services::ScanHistoryManage,
       "scan report remove denied"},
      {"GetExcludedPaths", PermissionCheck::kByStore, services::ExclusionActions, ""},
      {"UpdateQuarantine", PermissionCheck::kAssert, services::QuarantineActions,
       "quarantine update denied"},
      {"RemoveScheduledScan", PermissionCheck::kAssert, services::ScheduleScanManage,
       "schedule scan denied"},
      {"ApRemediate", PermissionCheck::kAssert, services::ApActions, ""},
      {"HandlePackageUpdate", PermissionCheck::kAssert, services::AppManageUpdates,
       "handle package update denied"},
      {"UpdateDefinitions", PermissionCheck::kAssert, services::DefManageUpdates, ""},
  };
  for (const auto& c : cases) {
    const OperationPermission* row = FindOperationPermission(c.operation);
    ASSERT_NE(row, nullptr) << c.operation;
    EXPECT_EQ(row->check, c.check) << c.operation;
    EXPECT_EQ(row->permission, c.permission) << c.operation;
    EXPECT_EQ(row->denied_log, c.denied_log) << c.operation;
  }
}

// A resolver that gives every caller the same set, and the internal
// context its own.
PermissionGate::Resolver Holding(std::set<Permission> held) {
  // The set is captured by value because the resolver outlives the argument. The internal context
  // is tested first, so the agent's own calls pass even with Holding({}).
  return [held](const services::RequestContext& ctx) {
    if (ctx.Internal()) return services::AclLocalSecurityContext();
    return services::SecurityContext(ctx.Identity(), held);
  };
}

TEST(PermissionGateTest, AssertsWhatTheTableAsks) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  const services::RequestContext ui("ui");
  PermissionGate none(Holding({}), log::Logger());
  EXPECT_TRUE(none.Check("ScanCreate", ui).Is(services::ErrAccessDenied()));
  EXPECT_FALSE(none.Check("GetFeatures", ui));
  EXPECT_FALSE(none.Check("ToggleFeature", ui));  // the store decides
  EXPECT_FALSE(none.Check("ScanCreate", services::RequestContext::Local()));
  // An operation without a row is refused, so one that was left out of the table is closed and not
  // open.
  EXPECT_TRUE(none.Check("NoSuchOperation", ui).Is(services::ErrAccessDenied()));

  // A scheduled scan is stopped under its own permission, in place of
  // ScanRun.
  PermissionGate run(Holding({services::ScanRun}), log::Logger());
  EXPECT_FALSE(run.Check("ScanStop", ui));
  // The third argument says that the scan was started by the scheduler. The permission is
  // exchanged, not added: ScanRun does not stop a scheduled scan, and below ScheduledScanActions
  // does not stop an ordinary one.
  EXPECT_TRUE(run.Check("ScanStop", ui, true).Is(services::ErrAccessDenied()));
  PermissionGate scheduled(Holding({services::ScheduledScanActions}), log::Logger());
  EXPECT_FALSE(scheduled.Check("ScanStop", ui, true));
  EXPECT_TRUE(scheduled.Check("ScanStop", ui).Is(services::ErrAccessDenied()));
}

// The gate asks the access control, and sees each change at the next call.
TEST(PermissionGateTest, ResolvesWithTheAccessControl) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  ASSERT_FALSE(services::InitDeviceCrypt("gate test host"));
  base::testing::TempDir tmp("tavro-gate");
  auto store = storage::NewFsStorage(tmp.Path("store"), log::Logger());
  ASSERT_TRUE(store.ok());
  auto acl = services::NewAclService(store->get(), log::Logger());
  ASSERT_TRUE(acl.ok());
  // The default context stands for every caller without a set of its own. "stranger" gets no set
  // below and so falls back to this one, while the empty set given to "console" replaces it.
  const services::RequestContext any;
  const services::RequestContext console("console");
  const services::RequestContext stranger("stranger");
  (*acl)->SetPermissions(any, {services::ScanRun});
  (*acl)->SetPermissions(console, {});

  PermissionGate gate(acl->get(), log::Logger());
  struct Case {
    const char* operation;
    const services::RequestContext& ctx;
    bool denied;
  };
  const Case cases[] = {
      {"ScanCreate", any, false},
      {"ScanCreate", stranger, false},  // the set of "*"
      {"ScanCreate", console, true},    // an own empty set
      {"UpdateQuarantine", any, true},
      {"UpdateQuarantine", services::RequestContext::Local(), false},
      {"GetFeatures", console, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gate.Check(c.operation, c.ctx).Is(services::ErrAccessDenied()), c.denied)
        << c.operation << " " << c.ctx.Identity();
  }
  (*acl)->AddPermission(console, services::ScanRun);
  // The same gate refused this call in the table above, so the earlier answer was not kept.
  EXPECT_FALSE(gate.Check("ScanCreate", console));

  // Without an access control only the agent's own calls pass.
  PermissionGate none(static_cast<const services::AclService*>(nullptr), log::Logger());
  EXPECT_TRUE(none.Check("ScanCreate", any).Is(services::ErrAccessDenied()));
  EXPECT_FALSE(none.Check("ScanCreate", services::RequestContext::Local()));
}

TEST(TavroAgentTest, GatesThenForwards) {
  ASSERT_TRUE(services::testing::EnsurePackage());
  // The handlers get no container and no services. An operation that passes the gate and needs one
  // answers "... not available", which shows how far the call came.
  TavroAgent agent(HandlerDeps{}, Holding({}));
  const services::RequestContext ui("ui");

  services::Scan scan;
  base::Error err = agent.ScanCreate(ui, services::ScanCreateRequest(), &scan);
  EXPECT_TRUE(err.Is(services::ErrAccessDenied())) << err.Text();

  services::ScanSummary summary;
  err = agent.ScanReportSummary(ui, services::Scan(), &summary);
  // The caller holds no permission, yet the answer comes from the handler: this operation passes
  // the gate without one.
  EXPECT_EQ(err.Text(), "scan history not available");

  // The internal caller passes the gate and reaches the scan manager.
  err = agent.ScanCreate(services::RequestContext::Local(), services::ScanCreateRequest(), &scan);
  EXPECT_TRUE(err.ok()) << err.Text();
  EXPECT_FALSE(scan.id().empty());

  // A streaming operation has no context argument; the caller's identity is taken from the stream,
  // so the refusal depends on what is passed here.
  services::CollectingStream<services::TavroAgent_ScanStartServer> refused(ui);
  EXPECT_TRUE(agent.ScanStart(services::Scan(), refused).Is(services::ErrAccessDenied()));
  services::CollectingStream<services::TavroAgent_ListQuarantineServer> list(ui);
  // Listing the quarantine gets past the gate without a permission, whereas the table asks for
  // QuarantineActions to update it.
  EXPECT_EQ(agent.ListQuarantine(services::Empty(), list).Text(), "quarantine not available");
}

}  // namespace
}  // namespace tavro::agent
