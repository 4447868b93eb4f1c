// What the entry point hands the cloud client: the event synchronisations
// of detections ("ap_sync") and scan reports ("scan_sync"), and the
// activity monitor that runs beside the client's loop.
#pragma once

#include <chrono>
#include <memory>

#include "tavro/cloud/agent.h"
#include "tavro/cloud/upload/activity_monitor.h"
#include "tavro/cloud/upload/scan_report_sync.h"

namespace tavro::cloud::upload {

struct UploadOptions {
  DeviceIdentityCache* device = nullptr;  // null: the process-wide identity
  base::Clock* clock = nullptr;           // null: the system clock
  std::chrono::nanoseconds report_hold = kReportHold;
};

// Registers both uploads in `options.event_sync`.
void AddUploads(AgentOptions& options, const UploadOptions& upload = {});

// The hold of reports of scans that were not scheduled: `text` in whole
// seconds (TCLOUD_REPORT_HOLD_SECONDS), the built-in ten minutes when
// empty or not a positive number.
std::chrono::nanoseconds ReportHoldFrom(const char* text);

}  // namespace tavro::cloud::upload
