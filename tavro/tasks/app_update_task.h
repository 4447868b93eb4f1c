// tasks::AppUpdateTask: keeps the agent's own software current. Each run
// reads the application-update mode of the general options and either
// installs the latest packages (Install) or only checks for them (Notify),
// then publishes one activity event saying what was deployed or found. It
// stores no state ({}).
#pragma once

#include <memory>

#include "tavro/tasks/activity.h"
#include "tavro/tasks/task.h"

namespace tavro::tasks {

class AppUpdateTask final : public Task, public TaskClock {
 public:
  base::Error Execute(const base::Context& ctx) override;
  base::Error PostExec(const base::Error&) override { return {}; }
  base::Result<bool> PreExec(services::CoreServices* core, const log::Logger& logger,
                             ActivityOutbox& outbox) override;
  std::string_view TypeName() const override { return "*tasks.AppUpdateTask"; }
  void WriteState(base::JsonWriter& w) const override;
  base::Error ReadState(const nlohmann::json&) override { return {}; }

 private:
  services::CoreServices* core_ = nullptr;
  services::ActivityBroadcaster* bcast_ = nullptr;
  log::Logger logger_;
};

std::unique_ptr<AppUpdateTask> NewAppUpdateTask();

}  // namespace tavro::tasks
