// Who may call each operation of the local service: the one table of the
// permission each operation asserts, the text logged when a caller is
// refused, and which operations leave the check to the settings or
// exclusion store. PermissionGate enforces it; no handler asserts a
// permission of its own.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/schema/schema.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::agent {

enum class PermissionCheck {
  kNone,     // reads only: nothing is asserted
  kAssert,   // the operation asserts `permission` before it acts
  kByStore,  // the settings or exclusion store asserts per changed field
};

struct OperationPermission {
  std::string_view operation;  // "ScanCreate"
  PermissionCheck check = PermissionCheck::kNone;
  // kAssert: asserted for every call. kByStore: the permission the store
  // asserts for most changes, for reference only.
  std::optional<services::Permission> permission;
  // Asserted in place of `permission` when the call concerns a scan the
  // scheduler started (pause, resume, stop).
  std::optional<services::Permission> scheduled_scan_permission;
  // Logged at info on a refusal; empty: the refusal is not logged.
  std::string_view denied_log;
};

// One row per operation, in the schema's order.
std::span<const OperationPermission> OperationPermissions();

// The row of `operation`, or null when there is none.
const OperationPermission* FindOperationPermission(std::string_view operation);

// Enforces the table for every call of the service.
class PermissionGate {
 public:
  // The caller's security context for a call; the access control provides
  // it (FromContext).
  using Resolver = std::function<services::SecurityContext(const services::RequestContext&)>;

  PermissionGate(Resolver resolve, log::Logger logger)
      : resolve_(std::move(resolve)), logger_(std::move(logger)) {}
  // Resolves with the access control; `acl` must outlive the gate. Without
  // one only the agent's own calls pass.
  PermissionGate(const services::AclService* acl, log::Logger logger)
      : PermissionGate(AclResolver(acl), std::move(logger)) {}

  // FromContext of `acl`.
  static Resolver AclResolver(const services::AclService* acl);

  // Nil when `operation` may go on for the caller of `ctx`: the table asks
  // nothing of it, leaves the check to a store, or the caller holds what is
  // asked. Otherwise logs the operation's denied text at info with the
  // error and returns the access-denied error unchanged. An operation
  // without a row is refused: a new operation must be given one.
  base::Error Check(std::string_view operation, const services::RequestContext& ctx,
                    bool scheduled_scan = false) const;

 private:
  Resolver resolve_;
  log::Logger logger_;
};

}  // namespace tavro::agent
