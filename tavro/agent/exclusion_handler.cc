/*
 * Carries the user's path exclusions between the agent's callers and the settings store. Each
 * operation fetches the store from the container, fails if there is none, and passes on the
 * caller's security context so that the store can judge the request. A change goes to the store
 * first and only then to the scan plugin, so a refused or failed change never triggers a sync.
 */
#include "tavro/agent/exclusion_handler.h"

#include <string>
#include <vector>

#include "tavro/agent/operation_permissions.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/settings_manager.h"

namespace tavro::agent {
namespace {

std::vector<std::string> Paths(const services::ExcludedPaths& request) {
  return {request.paths().begin(), request.paths().end()};
}

const base::Error& ErrNoSettings() {
  static const base::Error e = base::Error::New("settings not available");
  return e;
}

}  // namespace

// Uses the permission gate's own resolver, so the store judges the same caller as the gate; a
// missing container counts as a missing ACL service.
services::SecurityContext ExclusionHandler::Caller(const services::RequestContext& ctx) const {
  return PermissionGate::AclResolver(deps_.container != nullptr ? deps_.container->Acl() : nullptr)(ctx);
}

base::Error ExclusionHandler::GetExcludedPaths(const services::RequestContext& ctx, const services::Empty&,
                                               services::ExcludedPaths* response) {
  deps_.logger.Debug("get excluded paths");
  services::SettingsManager* settings = deps_.container != nullptr ? deps_.container->Settings() : nullptr;
  if (settings == nullptr) return ErrNoSettings();
  // A caller without ExclusionActions gets an empty list here, not an error.
  for (std::string& p : settings->GetExcludedPaths(Caller(ctx), services::kExclusionTypeLocal)) {
    response->add_paths(std::move(p));
  }
  return {};
}

base::Error ExclusionHandler::AddExcludedPaths(const services::RequestContext& ctx,
                                               const services::ExcludedPaths& request, services::Empty*) {
  deps_.logger.Debug("adding " + std::to_string(request.paths_size()) + " excluded paths");
  services::SettingsManager* settings = deps_.container != nullptr ? deps_.container->Settings() : nullptr;
  if (settings == nullptr) return ErrNoSettings();
  // Texts the store refuses one by one are logged there and skipped; a
  // refused caller, a relative path, a failed save or the end of the call
  // fail it. Reading files for their digests stops when the call ends.
  services::ExclusionAddResult added =
      settings->AddExcludedPaths(Caller(ctx), services::kExclusionTypeLocal, Paths(request), &ctx.Done());
  if (added.error) return added.error;
  // The container cannot be null at this point, since the settings came from it. The sync also
  // runs when nothing was added, for example for an empty request.
  if (services::ScanPlugin* scan = deps_.container->Scan()) {
    // The paths are already stored, so a failed sync is logged and the call still succeeds.
    if (base::Error err = scan->SyncSettings()) deps_.logger.Error("add: failed to update engine exclusions", {err});
  }
  return {};
}

base::Error ExclusionHandler::RemoveExcludedPaths(const services::RequestContext& ctx,
                                                  const services::ExcludedPaths& request, services::Empty*) {
  deps_.logger.Debug("removing " + std::to_string(request.paths_size()) + " excluded paths");
  services::SettingsManager* settings = deps_.container != nullptr ? deps_.container->Settings() : nullptr;
  if (settings == nullptr) return ErrNoSettings();
  // A refusal ends the call before the sync. Removing a path that is not in the list is no error
  // and goes on to it.
  TAVRO_RETURN_IF_ERROR(settings->RemoveExcludedPaths(Caller(ctx), services::kExclusionTypeLocal, Paths(request)));
  if (services::ScanPlugin* scan = deps_.container->Scan()) {
    if (base::Error err = scan->SyncSettings()) {
      deps_.logger.Error("remove: failed to update engine exclusions", {err});
    }
  }
  return {};
}

}  // namespace tavro::agent
