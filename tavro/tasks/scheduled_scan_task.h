// tasks::ScheduledScanTask: one user-scheduled scan. A run creates and
// starts the scan through the local service in process, turns the scan's
// events into progress events, reads the outcome from the scan history,
// remediates the threats with the scheduled-scan actions, publishes the end
// event and, after a Quick scan that found threats with triggerFull set,
// runs a Full scan.
//
// Stored state: {"Params": the ScheduledScan in stored JSON, "RunOnBattery":
// bool}. At most one Quick and one Full scheduled scan run at a time;
// Custom scans are never held back.
//
// A run that gets past its guard always publishes an end event, Failed with
// the error when the scan could not be created or could not run to its
// end, so nobody is left showing a scan that never ends or never learns
// why a scheduled scan did not run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "tavro/services/schema/tavro.pb.h"
#include "tavro/tasks/activity.h"
#include "tavro/tasks/scan_task.h"

namespace tavro::services {
class ScanHistory;
class TavroAgentServer;
}  // namespace tavro::services

namespace tavro::tasks {

class ScheduledScanTask final : public ScanTask, public TaskClock {
 public:
  ::services::ScheduledScan Params;
  bool RunOnBattery = false;

  services::ScheduledScanId ScanId() const override { return Params.id(); }
  bool ExecMissed() const override { return Params.enabled(); }

  base::Error Execute(const base::Context& ctx) override;
  base::Error PostExec(const base::Error&) override { return {}; }
  base::Result<bool> PreExec(services::CoreServices* core, const log::Logger& logger,
                             ActivityOutbox& outbox) override;
  std::string_view TypeName() const override { return "*tasks.ScheduledScanTask"; }
  void WriteState(base::JsonWriter& w) const override;
  base::Error ReadState(const nlohmann::json& state) override;

 private:
  struct ScanResult {
    std::string scan_id;
    int threats = 0;
    std::optional<::services::ScanRemediationRequest> remediation;
    base::Error error;
  };

  ScanResult RunScan(const base::Context& ctx);
  ::services::ActivityEvent::Outcome Outcome(const std::string& scan_id) const;
  base::Error Remediate(const base::Context& ctx, const ::services::ScanRemediationRequest& req);
  base::Error SecondaryScan(const base::Context& ctx);
  ::services::ActivityEvent Event(::services::ActivityEvent::Action action, ::services::ActivityEvent::Outcome outcome,
                                  ::services::ActivityEvent::Completion completion, const std::string& scan_id) const;

  services::TavroAgentServer* agent_ = nullptr;
  ::services::ScheduledScansOptions opts_;
  services::ActivityBroadcaster* bcast_ = nullptr;
  services::ScanHistory* history_ = nullptr;
  log::Logger logger_;
};

// "Quick", "Full", "Custom"; another value as its number.
std::string ScanTypeName(::services::ScanType type);

// "invalid scan arguments" unless `scan` has an id, a Quick or Full scan
// has no location list and an enabled Custom scan has one.
base::Error CheckScanParams(const ::services::ScheduledScan& scan);

base::Result<std::unique_ptr<ScheduledScanTask>> NewScheduledScanTask(const ::services::ScheduledScan& scan);

}  // namespace tavro::tasks
