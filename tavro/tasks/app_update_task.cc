/*
 * Runs one application update pass and reports it as a single activity event. PreExec stores the
 * services, then Execute takes a process-wide flag, reads the update mode and asks the plugin to
 * install or to look for packages. A plugin error or an empty answer ends the run without an
 * event.
 */
#include "tavro/tasks/app_update_task.h"

#include <mutex>

#include "tavro/services/app_update_plugin.h"
#include "tavro/services/settings_manager.h"

namespace tavro::tasks {
namespace {

using ::services::ActivityEvent;

// The bootstrap run and the periodic one must not overlap; the later one
// returns at once.
std::mutex app_update_lock;
// Guarded by app_update_lock. The mutex is held just to change this flag, so a second run returns
// instead of waiting, and no mutex is held while the plugin or a listener runs.
bool app_update_running = false;

bool TryAcquire() {
  std::lock_guard<std::mutex> lock(app_update_lock);
  if (app_update_running) return false;
  app_update_running = true;
  return true;
}

void Release() {
  std::lock_guard<std::mutex> lock(app_update_lock);
  app_update_running = false;
}

void Describe(ActivityEvent& ev, ActivityEvent::Action action, const update::Package& p) {
  ev.set_action(action);
  ev.set_outcome(ActivityEvent::Succeeded);
  ev.mutable_target()->set_id(p.id);
  (*ev.mutable_data())["version"] = p.version.LongVersion();
}

}  // namespace

std::unique_ptr<AppUpdateTask> NewAppUpdateTask() { return std::make_unique<AppUpdateTask>(); }

base::Result<bool> AppUpdateTask::PreExec(services::CoreServices* core, const log::Logger& logger, ActivityOutbox&) {
  if (core == nullptr) return base::Error::New("invalid arg");
  core_ = core;
  logger_ = logger;
  bcast_ = core->Activity();
  // With no broadcaster the answer is false, not an error.
  return bcast_ != nullptr;
}

base::Error AppUpdateTask::Execute(const base::Context&) {
  if (core_ == nullptr) return base::Error::New("invalid arg");
  if (!TryAcquire()) {
    logger_.Info("another instance running, exit");
    return {};
  }
  // Declared after the flag is taken, so a run turned away above cannot clear the flag of the run
  // in progress.
  struct Guard {
    ~Guard() { Release(); }
  } guard;

  ActivityEvent ev;
  ev.mutable_observer()->set_kind(ActivityEvent::UpdateOp);
  ev.mutable_observer()->set_id("AppUpdate");
  ev.set_action(ActivityEvent::Check);
  // Check and Failed are starting values that Describe replaces; a mode that is neither Install
  // nor Notify publishes them as they stand.
  ev.set_outcome(ActivityEvent::Failed);
  ev.set_completion(ActivityEvent::Notify);
  ev.mutable_target()->set_kind(ActivityEvent::Package);
  ev.mutable_target()->set_id("");
  (*ev.mutable_data())["version"] = "";
  // Nothing gives the package's name yet; the key is there for clients
  // that expect it.
  (*ev.mutable_data())["name"] = "";
  ev.set_at(clock().Now().Unix());

  services::SettingsManager* settings = core_->Settings();
  services::AppUpdatePlugin* plugin = core_->AppUpdate();
  // Without a settings manager the task behaves as in Install mode.
  const auto mode = settings != nullptr ? settings->GetGeneralOptions().updates() : ::services::GeneralOptions::Install;
  if (mode == ::services::GeneralOptions::Install || mode == ::services::GeneralOptions::Notify) {
    if (plugin == nullptr) return base::Error::New("invalid arg");
  }
  if (mode == ::services::GeneralOptions::Install) {
    base::Result<std::vector<update::Package>> installed = plugin->Update();
    if (!installed.ok()) return installed.error();
    if (installed->empty()) return {};
    // Just the first package is named: if agent and engine were installed, the event's target is
    // agent.
    Describe(ev, ActivityEvent::Deployed, installed->front());
  } else if (mode == ::services::GeneralOptions::Notify) {
    base::Result<update::Package> available = plugin->Sync();
    if (!available.ok()) return available.error();
    if (available->id.empty()) return {};
    Describe(ev, ActivityEvent::Check, *available);
  }
  Publish(bcast_, std::move(ev));
  return {};
}

void AppUpdateTask::WriteState(base::JsonWriter& w) const {
  w.BeginObject();
  w.EndObject();
}

}  // namespace tavro::tasks
