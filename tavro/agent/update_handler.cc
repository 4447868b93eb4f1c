/*
 * Serves package operations by passing them to the container's application-update plugin, and
 * turns a definitions update into a once-task on the scheduler. The plugin and the scheduler are
 * looked up again on every call, and a missing one becomes a fixed error instead of a crash.
 * Errors from the plugin, the task factory and the registration go back to the caller unchanged.
 * The two Entry methods only log the call and leave the work to the operation of the same name.
 */
#include "tavro/agent/update_handler.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavro/agent/operation_permissions.h"
#include "tavro/scheduler/schedule.h"
#include "tavro/scheduler/scheduler.h"
#include "tavro/services/app_update_plugin.h"
#include "tavro/services/update_plugin.h"
#include "tavro/tasks/def_update_task.h"

namespace tavro::agent {
namespace {

const base::Error& ErrNoAppUpdate() {
  static const base::Error e = base::Error::New("application update not available");
  return e;
}

const base::Error& ErrNoScheduler() {
  static const base::Error e = base::Error::New("scheduler not available");
  return e;
}

}  // namespace

// Null when there is no container as well as when the container has no plugin; callers answer both
// with ErrNoAppUpdate.
services::AppUpdatePlugin* UpdateHandler::AppUpdate() const {
  return deps_.container != nullptr ? deps_.container->AppUpdate() : nullptr;
}

base::Error UpdateHandler::GetPackageUpdates(const services::RequestContext&, const services::Empty&,
                                             services::PackageUpdatesResponse* response) {
  deps_.logger.Debug("get package updates");
  services::AppUpdatePlugin* plugin = AppUpdate();
  if (plugin == nullptr) return ErrNoAppUpdate();
  base::Result<std::vector<services::PackageUpdate>> updates = plugin->GetPackageUpdates();
  if (!updates.ok()) return updates.error();
  // The loop takes a non-const reference so that each update can be moved into the response.
  for (services::PackageUpdate& u : *updates) *response->add_updates() = std::move(u);
  return {};
}

base::Error UpdateHandler::GetPackageUpdate(const services::RequestContext&,
                                            const services::PackageUpdateInfoRequest& request,
                                            services::PackageUpdate* response) {
  deps_.logger.Debug("get package update", {{"id", request.id()}});
  services::AppUpdatePlugin* plugin = AppUpdate();
  if (plugin == nullptr) return ErrNoAppUpdate();
  base::Result<services::PackageUpdate> update = plugin->GetPackageUpdate(request.id());
  if (!update.ok()) return update.error();
  *response = std::move(*update);
  return {};
}

void UpdateHandler::HandlePackageUpdateEntry(const services::RequestContext&,
                                             const services::PackageUpdateRequest& request) const {
  // EnumText gives the name of a known action, such as "Skip", and the bare number for one outside
  // the enumeration, such as "5".
  deps_.logger.Debug("handle package update", {{"id", request.id()}, {"action", services::EnumText(request.action())}});
}

base::Error UpdateHandler::HandlePackageUpdate(const services::RequestContext&,
                                               const services::PackageUpdateRequest& request, services::Empty*) {
  services::AppUpdatePlugin* plugin = AppUpdate();
  if (plugin == nullptr) return ErrNoAppUpdate();
  // The action is passed on as received, without a range check here.
  return plugin->HandlePackageUpdate(request.id(), request.action());
}

void UpdateHandler::UpdateDefinitionsEntry(const services::RequestContext& ctx, const services::Empty&) const {
  const services::SecurityContext sc =
      PermissionGate::AclResolver(deps_.container != nullptr ? deps_.container->Acl() : nullptr)(ctx);
  deps_.logger.Debug("update definitions", {{"cid", sc.Identity()}});
}

base::Error UpdateHandler::UpdateDefinitions(const services::RequestContext&, const services::Empty&,
                                             services::Empty*) {
  // The task is made before the scheduler is looked up, so an empty definitions location is
  // reported as such even when there is no scheduler either.
  base::Result<std::unique_ptr<tasks::DefUpdateTask>> task =
      tasks::NewDefUpdateTask(deps_.definitions_location, services::SyncOnDemand);
  if (!task.ok()) return task.error();
  // An unset function and one that returns null both mean there is no scheduler yet.
  scheduler::Scheduler* sched = deps_.scheduler ? deps_.scheduler() : nullptr;
  if (sched == nullptr) return ErrNoScheduler();
  TAVRO_RETURN_IF_ERROR(sched->Register(kUpdateDefsNowTask, scheduler::NewScheduleOnce(),
                                        std::shared_ptr<tasks::Task>(std::move(*task))));
  // Has to follow Register, so that the pass it asks for finds the task; without it the task would
  // wait for the next cycle. Success here means only that the update was requested. Its outcome
  // comes later as the task's completion event.
  sched->ExecNow();
  return {};
}

}  // namespace tavro::agent
