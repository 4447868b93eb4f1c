// The pruning tasks: each deletes what one store kept longer than the
// retention of the general options allows. Detections and scan reports keep
// scanReportTtl days, quarantine entries quarantineTtl days. They store no
// state ({}); PreExec takes the store and the settings from the container.
//
// A retention of 0 days or less deletes nothing: a cleared or negative
// setting would otherwise put every record before the limit.
#pragma once

#include <chrono>
#include <string_view>

#include "tavro/tasks/task.h"

namespace tavro::services {
class ApHistory;
class QuarantinePlugin;
class ScanHistory;
class SettingsManager;
}  // namespace tavro::services

namespace tavro::tasks {

// What the three kinds share; a kind names its store and its retention.
class PruneTask : public Task {
 public:
  base::Error Execute(const base::Context& ctx) override;
  base::Error PostExec(const base::Error&) override { return {}; }
  base::Result<bool> PreExec(services::CoreServices* core, const log::Logger& logger,
                             ActivityOutbox& outbox) override;
  void WriteState(base::JsonWriter& w) const override;
  base::Error ReadState(const nlohmann::json&) override { return {}; }

 protected:
  struct Texts {
    std::string_view start;  // debug, "" for none
    std::string_view failed;
    std::string_view done;
  };
  // Takes the store from `core`; false when it has none.
  virtual bool TakeStore(services::CoreServices& core) = 0;
  // Days from the general options.
  virtual int32_t RetentionDays(const services::SettingsManager& settings) const = 0;
  virtual base::Result<int> Prune(std::chrono::nanoseconds max_age) = 0;
  virtual Texts Messages() const = 0;

  services::SettingsManager* settings_ = nullptr;
  log::Logger logger_;
};

class PruneApHistoryTask final : public PruneTask {
 public:
  std::string_view TypeName() const override { return "*tasks.PruneApHistoryTask"; }

 private:
  bool TakeStore(services::CoreServices& core) override;
  int32_t RetentionDays(const services::SettingsManager& settings) const override;
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override;
  Texts Messages() const override { return {"", "ap events prune failed", "ap events pruned successful"}; }

  services::ApHistory* history_ = nullptr;
};

class PruneScanHistoryTask final : public PruneTask {
 public:
  std::string_view TypeName() const override { return "*tasks.PruneScanHistoryTask"; }

 private:
  bool TakeStore(services::CoreServices& core) override;
  int32_t RetentionDays(const services::SettingsManager& settings) const override;
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override;
  Texts Messages() const override {
    return {"checking scan reports", "scan records prune failed", "scan records pruned successful"};
  }

  services::ScanHistory* history_ = nullptr;
};

class PruneQuarantineTask final : public PruneTask {
 public:
  std::string_view TypeName() const override { return "*tasks.PruneQuarantineTask"; }

 private:
  bool TakeStore(services::CoreServices& core) override;
  int32_t RetentionDays(const services::SettingsManager& settings) const override;
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override;
  Texts Messages() const override {
    return {"checking quarantine records", "quarantine prune failed", "quarantine pruned successful"};
  }

  services::QuarantinePlugin* quarantine_ = nullptr;
};

}  // namespace tavro::tasks
