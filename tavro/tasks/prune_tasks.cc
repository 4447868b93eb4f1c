/*
 * Runs the pruning tasks: the base class does the common work and each kind supplies its store,
 * its retention and its log texts. PreExec keeps the settings and lets the kind take its store,
 * and Execute then turns days into an age, prunes and logs the count. The retention is read in
 * Execute, so a changed setting applies to the next run without another PreExec.
 */
#include "tavro/tasks/prune_tasks.h"

#include <algorithm>

#include "tavro/services/history/ap_history.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/services/quarantine_plugin.h"
#include "tavro/services/settings_manager.h"

namespace tavro::tasks {

base::Result<bool> PruneTask::PreExec(services::CoreServices* core, const log::Logger& logger, ActivityOutbox&) {
  if (core == nullptr) return base::Error::New("invalid arg");
  settings_ = core->Settings();
  logger_ = logger;
  const bool has_store = TakeStore(*core);
  // A container without the store or the settings gives false, which skips the run, and not an
  // error.
  return has_store && settings_ != nullptr;
}

base::Error PruneTask::Execute(const base::Context&) {
  // Still null when PreExec has not filled the task, as after reading it back from storage.
  if (settings_ == nullptr) return base::Error::New("invalid arg");
  const int32_t days = RetentionDays(*settings_);
  const Texts texts = Messages();
  if (!texts.start.empty()) logger_.Debug(texts.start);
  if (days <= 0) {
    logger_.Info("retention not set, nothing pruned", {{"days", static_cast<int64_t>(days)}});
    return {};
  }
  // A retention beyond a few centuries would overflow the nanosecond age the
  // stores take; nothing kept here can be older than the cap anyway.
  constexpr int32_t kMaxDays = 100 * 366;
  // The cap is 36,600 days, about 3.16e18 nanoseconds, which fits the signed 64-bit limit of about
  // 9.22e18.
  const auto max_age = std::chrono::hours(24) * static_cast<int64_t>(std::min(days, kMaxDays));
  base::Result<int> count = Prune(max_age);
  if (!count.ok()) {
    logger_.Error(texts.failed, {count.error()});
    return count.error();
  }
  logger_.Info(texts.done, {{"count", static_cast<int64_t>(*count)}});
  return {};
}

void PruneTask::WriteState(base::JsonWriter& w) const {
  w.BeginObject();
  w.EndObject();
}

bool PruneApHistoryTask::TakeStore(services::CoreServices& core) {
  history_ = core.ApHistory();
  return history_ != nullptr;
}
int32_t PruneApHistoryTask::RetentionDays(const services::SettingsManager& settings) const {
  return settings.GetGeneralOptions().scanreportttl();
}
base::Result<int> PruneApHistoryTask::Prune(std::chrono::nanoseconds max_age) { return history_->Prune(max_age); }

bool PruneScanHistoryTask::TakeStore(services::CoreServices& core) {
  history_ = core.ScanHistory();
  return history_ != nullptr;
}
int32_t PruneScanHistoryTask::RetentionDays(const services::SettingsManager& settings) const {
  return settings.GetGeneralOptions().scanreportttl();
}
base::Result<int> PruneScanHistoryTask::Prune(std::chrono::nanoseconds max_age) { return history_->Prune(max_age); }

bool PruneQuarantineTask::TakeStore(services::CoreServices& core) {
  quarantine_ = core.Quarantine();
  return quarantine_ != nullptr;
}
int32_t PruneQuarantineTask::RetentionDays(const services::SettingsManager& settings) const {
  return settings.GetGeneralOptions().quarantinettl();
}
base::Result<int> PruneQuarantineTask::Prune(std::chrono::nanoseconds max_age) {
  // Filled by the plugin through the pointer; on an error the count is dropped and only the error
  // is returned.
  int count = 0;
  // Every attempted deletion counts, failed ones included.
  if (base::Error err = quarantine_->Prune(max_age, &count)) return err;
  return count;
}

}  // namespace tavro::tasks
