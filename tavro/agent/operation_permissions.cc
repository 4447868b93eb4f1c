/*
 * Decides whether a caller may run an operation, from one constant table that gives each operation
 * a rule, the permissions it asks for and the text logged on a refusal. PermissionGate::Check
 * finds the row by name, lets operations that ask nothing or leave the check to a store pass, and
 * for the rest resolves the caller's security context and asserts a single permission on it. The
 * resolver is called only for rows marked kAssert. The table never changes after it is built, so
 * lookups need no lock.
 */
#include "tavro/agent/operation_permissions.h"

#include <array>
#include <vector>

#include "tavro/services/schema/errors.h"

namespace tavro::agent {
namespace {

using services::Permission;
constexpr auto kNone = PermissionCheck::kNone;
constexpr auto kAssert = PermissionCheck::kAssert;
constexpr auto kByStore = PermissionCheck::kByStore;
constexpr std::optional<Permission> kNo = std::nullopt;

// Columns are operation, check, permission, permission for scheduled scans, and denied text. The
// array size must grow with the rows: too many rows fail to compile, but too few leave a trailing
// row with an empty name and kNone, which Check would let pass for an empty operation name.
const std::array<OperationPermission, 37> kTable = {{
    {"GetFeatures", kNone, kNo, kNo, ""},
    // The store asserts ApState, AppManageUpdates or DefManageUpdates by
    // feature, only when the feature's state changes.
    {"ToggleFeature", kByStore, kNo, kNo, ""},
    {"GetGeneralOptions", kNone, kNo, kNo, ""},
    // Per changed field: ScanHistoryManage, QuarantineManage,
    // AppManageUpdates, DefManageUpdates.
    {"SetGeneralOptions", kByStore, kNo, kNo, ""},
    {"GetThreatDefStatus", kNone, kNo, kNo, ""},
    {"ScanCreate", kAssert, services::ScanRun, kNo, "scan create denied"},
    {"ScanStart", kAssert, services::ScanRun, kNo, "scan start denied"},
    {"ScanPause", kAssert, services::ScanRun, services::ScheduledScanActions, "scan pause denied"},
    {"ScanResume", kAssert, services::ScanRun, services::ScheduledScanActions, "scan resume denied"},
    {"ScanStop", kAssert, services::ScanRun, services::ScheduledScanActions, "scan stop denied"},
    {"ScanHistory", kNone, kNo, kNo, ""},
    {"ScanReportSummary", kNone, kNo, kNo, ""},
    {"ScanReportThreats", kNone, kNo, kNo, ""},
    {"RemoveScanReport", kAssert, services::ScanHistoryManage, kNo, "scan report remove denied"},
    {"ScanReportRemediate", kAssert, services::ScanReportActions, kNo, "scan report remediate denied"},
    // A caller without ExclusionActions reads an empty list.
    {"GetExcludedPaths", kByStore, services::ExclusionActions, kNo, ""},
    {"AddExcludedPaths", kByStore, services::ExclusionActions, kNo, ""},
    {"RemoveExcludedPaths", kByStore, services::ExclusionActions, kNo, ""},
    {"ListQuarantine", kNone, kNo, kNo, ""},
    {"UpdateQuarantine", kAssert, services::QuarantineActions, kNo, "quarantine update denied"},
    // ScheduleScanManage, and QuarantineActions when an action is Quarantine.
    {"SetScheduledScansOptions", kByStore, services::ScheduleScanManage, kNo, ""},
    {"GetScheduledScansOptions", kNone, kNo, kNo, ""},
    {"ScheduleScan", kAssert, services::ScheduleScanManage, kNo, "schedule scan denied"},
    {"ListScheduledScans", kNone, kNo, kNo, ""},
    {"RemoveScheduledScan", kAssert, services::ScheduleScanManage, kNo, "schedule scan denied"},
    {"GetScheduledScanInfo", kNone, kNo, kNo, ""},
    {"MonitorActivity", kNone, kNo, kNo, ""},
    // ApActions, and QuarantineActions when an action is Quarantine.
    {"SetApOptions", kByStore, services::ApActions, kNo, ""},
    {"GetApOptions", kNone, kNo, kNo, ""},
    {"ApHistory", kNone, kNo, kNo, ""},
    {"ApPendingRemediation", kNone, kNo, kNo, ""},
    // Refused without a log line.
    {"ApRemediate", kAssert, services::ApActions, kNo, ""},
    {"GetPackageUpdates", kNone, kNo, kNo, ""},
    {"GetPackageUpdate", kNone, kNo, kNo, ""},
    {"HandlePackageUpdate", kAssert, services::AppManageUpdates, kNo, "handle package update denied"},
    {"GetPermissions", kNone, kNo, kNo, ""},
    {"UpdateDefinitions", kAssert, services::DefManageUpdates, kNo, ""},
}};

}  // namespace

std::span<const OperationPermission> OperationPermissions() { return kTable; }

// The match is exact and case-sensitive, so "scanCreate" finds nothing. The pointer leads into the
// static table and stays valid for the whole run.
const OperationPermission* FindOperationPermission(std::string_view operation) {
  for (const OperationPermission& row : kTable) {
    if (row.operation == operation) return &row;
  }
  return nullptr;
}

PermissionGate::Resolver PermissionGate::AclResolver(const services::AclService* acl) {
  // The lambda keeps the bare pointer, not the service, and looks at it on each call. With no
  // access control, an internal call gets the local security context, and any other caller keeps
  // its identity but is given an empty permission list.
  return [acl](const services::RequestContext& ctx) {
    if (acl != nullptr) return acl->FromContext(ctx);
    if (ctx.Internal()) return services::AclLocalSecurityContext();
    return services::SecurityContext(ctx.Identity(), {});
  };
}

base::Error PermissionGate::Check(std::string_view operation, const services::RequestContext& ctx,
                                  bool scheduled_scan) const {
  const OperationPermission* row = FindOperationPermission(operation);
  if (row == nullptr) return services::ErrAccessDenied();
  // Operations marked kByStore pass here even when their row names a permission; the store does
  // the asserting later.
  if (row->check != PermissionCheck::kAssert) return {};
  // A scan the scheduler started is paused, resumed and stopped under its
  // own permission, in place of the one for the caller's own scans.
  std::vector<services::Permission> wanted;
  // ScanPause asks for ScheduledScanActions when scheduled_scan is true and for ScanRun when it is
  // false. ScanCreate has no scheduled permission, so it asks for ScanRun in both cases.
  if (scheduled_scan && row->scheduled_scan_permission) {
    wanted.push_back(*row->scheduled_scan_permission);
  } else if (row->permission) {
    wanted.push_back(*row->permission);
  }
  base::Error err = resolve_(ctx).Assert(wanted);
  // Rows with an empty text, such as UpdateDefinitions, still return the error but leave no log
  // line here.
  if (err && !row->denied_log.empty()) logger_.Info(row->denied_log, {{"error", err.Text()}});
  return err;
}

}  // namespace tavro::agent
