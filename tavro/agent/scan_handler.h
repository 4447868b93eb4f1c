// On-demand scans: create, start, pause, resume and stop, through the scan manager.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through (ScanRun; ScheduledScanActions to pause,
// resume or stop a scan the scheduler started). Pauses and resumes are
// told to the supervisor's scheduled-scan tracker through the seam of
// HandlerDeps; network callers cannot mark a scan as the scheduler's.
#pragma once

#include <chrono>
#include <memory>

#include "tavro/agent/handler.h"
#include "tavro/agent/remediation.h"
#include "tavro/agent/scan_manager.h"

namespace tavro::agent {

#define TAVRO_SCAN_OPERATIONS(UNARY, STREAM) \
  UNARY(ScanCreate, ScanCreateRequest, Scan)   \
  STREAM(ScanStart, Scan, ScanEvent)           \
  UNARY(ScanPause, Scan, Empty)                \
  STREAM(ScanResume, Scan, ScanEvent)          \
  UNARY(ScanStop, Scan, Empty)

class ScanHandler {
 public:
  explicit ScanHandler(const HandlerDeps& deps)
      : deps_(deps), manager_(std::make_unique<ScanManager>(deps.max_suspend_timeout, deps.logger)) {
    manager_->SetRemediator(ScanRemediator(deps.logger));
    SeedScanIds(deps.container != nullptr ? deps.container->ScanHistory() : nullptr);
  }

  TAVRO_SCAN_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)

  // Whether `scan` was started by the scheduler, which decides the
  // permission that pausing, resuming and stopping it needs.
  bool IsScheduledScan(const services::Scan& scan) const { return manager_->IsScheduledScan(scan.id()); }

  ScanManager& Manager() { return *manager_; }

 private:
  HandlerDeps deps_;
  std::unique_ptr<ScanManager> manager_;
};

}  // namespace tavro::agent
