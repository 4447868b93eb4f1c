// tasks::DefUpdateTask: brings the threat definitions of one location up to
// date. A run syncs through the definitions-update plugin and, when new
// definitions are ready, puts them into service: the scan engine switches
// to the new folder, real-time protection is reconciled, the version is
// recorded, and the definitions store makes that folder current and drops
// the other one. It publishes a start and an end event and keeps the
// DefUpdate feature's error state.
//
// Registered as "InitDefinitions" (SyncInitial), "UpdateDefinitions"
// (SyncScheduled, skipped while the feature is off) and "UpdateDefsNow"
// (SyncOnDemand). Stored state: {"Location": text, "Type": number}.
//
// The store's current folder follows the engine on every run, the initial
// one included: otherwise, after a first download into the inactive folder,
// the next sync would empty the folder the engine has loaded.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tavro/services/update_plugin.h"
#include "tavro/tasks/activity.h"
#include "tavro/tasks/task.h"

namespace tavro::tasks {

class DefUpdateTask final : public Task, public TaskClock {
 public:
  std::string Location;
  services::SyncType Type = services::SyncInitial;

  base::Error Execute(const base::Context& ctx) override;
  base::Error PostExec(const base::Error&) override { return {}; }
  base::Result<bool> PreExec(services::CoreServices* core, const log::Logger& logger,
                             ActivityOutbox& outbox) override;
  std::string_view TypeName() const override { return "*tasks.DefUpdateTask"; }
  void WriteState(base::JsonWriter& w) const override;
  base::Error ReadState(const nlohmann::json& state) override;

 private:
  base::Error Run(const base::Context& ctx);
  // Puts the definitions of an installed event into service; the run's
  // result.
  base::Error Install(const services::SyncEvent& ev);
  void Complete(const std::string& before, const std::optional<std::string>& installed, const base::Error& err);
  void SendEvent(bool started, bool failed, const std::string& before, const std::optional<std::string>& installed);

  services::CoreServices* core_ = nullptr;
  log::Logger logger_;
  std::chrono::nanoseconds max_lag_{0};
  services::ActivityBroadcaster* bcast_ = nullptr;
};

// "invalid argument" for an empty location.
base::Result<std::unique_ptr<DefUpdateTask>> NewDefUpdateTask(const std::string& location, services::SyncType type);

}  // namespace tavro::tasks
