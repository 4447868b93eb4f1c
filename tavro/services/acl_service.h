// Access control: who may do what on the agent.
//
// A caller is known by the identity of its RequestContext: the common name
// of its verified client certificate, or "*" without one. Each identity
// holds a set of permissions; an identity without an entry of its own gets
// the set of "*", while an identity whose own entry is empty holds nothing.
// The agent's own work runs under RequestContext::Local(), whose security
// context passes every check.
//
//   SecurityContext sc = acl->FromContext(ctx);
//   TAVRO_RETURN_IF_ERROR(sc.Assert({services::ScanRun}));
//
// Lookups take no lock and may run on any number of threads; a security
// context is a snapshot that later changes of the identity map leave as it
// was. Changes are serialized and saved, device-encrypted, as the record
// "acs" of area svccfg (see acl_service_impl.h for the stored form).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/schema/schema.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::storage {
class Storage;
}  // namespace tavro::storage

namespace tavro::services {

// The key of the access-control record in area svccfg.
inline constexpr std::string_view kAclRecordKey = "acs";

class AclService {
 public:
  virtual ~AclService() = default;

  // The caller's security context: the internal one for Local(), otherwise
  // the caller's own identity with its own set, or with the set of "*" when
  // it has no entry, or with an empty set when neither exists. Never fails.
  virtual SecurityContext FromContext(const RequestContext& ctx) const = 0;
  // The identity of `ctx` (RequestContext() stands for "*") gets exactly
  // `permissions`, unknown values left out; the state is saved. A failed
  // save is logged and the change stays in force.
  virtual void SetPermissions(const RequestContext& ctx, const std::vector<Permission>& permissions) = 0;
  // Takes `permission` from the identity's own entry and saves. Nothing
  // happens when the identity has no entry of its own or lacks it.
  virtual void Revoke(const RequestContext& ctx, Permission permission) = 0;
  // Adds `permission` to the identity's own entry and saves. Nothing
  // happens when the identity has no entry of its own (none is created) or
  // already holds it.
  virtual void AddPermission(const RequestContext& ctx, Permission permission) = 0;
};

// True when `value` is a member of Permission (0 to 11 and 13).
bool IsPermission(int64_t value);

// Reads the stored state and builds the service. A store that cannot be
// read fails; an absent record gives an empty map; a record that cannot be
// decoded is logged at warning ("failed to read acl state") and gives what
// could be decoded. `store` must outlive the service.
base::Result<std::unique_ptr<AclService>> NewAclService(storage::Storage* store, log::Logger logger);

}  // namespace tavro::services
