/*
 * Connects the detection and scan-report uploads to the client's options and reads the report hold
 * from text.
 */
#include "tavro/cloud/upload/uploads.h"

#include <charconv>
#include <cstring>

#include "tavro/cloud/upload/ap_sync.h"

namespace tavro::cloud::upload {

void AddUploads(AgentOptions& options, const UploadOptions& upload) {
  options.event_sync[SyncType::kAp] = NewApSyncFactory(upload.device);
  ScanSyncOptions scan;
  scan.device = upload.device;
  scan.clock = upload.clock;
  scan.hold = upload.report_hold;
  options.event_sync[SyncType::kScan] = NewScanReportSyncFactory(scan);
}

std::chrono::nanoseconds ReportHoldFrom(const char* text) {
  if (text == nullptr) return kReportHold;
  int64_t seconds = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, seconds);
  // The whole text must be a number from 1 to 86400: "90" gives 90 seconds, while "90s", "0", "-5"
  // and "86401" give the default.
  if (ec != std::errc() || p != end || seconds <= 0 || seconds > 24 * 3600) return kReportHold;
  return std::chrono::seconds(seconds);
}

}  // namespace tavro::cloud::upload
