// Scheduled scans: schedule, list, remove, and the tracker's info.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through (ScheduleScanManage for schedule and
// remove). A scheduled scan is a scheduled-scan task registered in the
// supervisor's scheduler under an id made from the scan's type and name,
// so scheduling the same type and name again replaces the earlier one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/agent/handler.h"
#include "tavro/agent/scan_manager.h"

namespace tavro::agent {

#define TAVRO_SCHEDULED_SCAN_OPERATIONS(UNARY, STREAM) \
  UNARY(ScheduleScan, ScheduledScan, Empty)               \
  STREAM(ListScheduledScans, Empty, ScheduledScan)        \
  UNARY(RemoveScheduledScan, ScheduledScanId, Empty)      \
  UNARY(GetScheduledScanInfo, Empty, ScheduledScanInfo)

// The tag of the scheduled scans that have a schedule; run-once scans carry
// none and so are never listed.
inline constexpr const char* kScheduledScanTag = "schscan";

// The 32-bit FNV-1a hash of `bytes`.
uint32_t Fnv1a32(std::string_view bytes);
// The task id of a scheduled scan: "Sscan" + type name + the lower-case hex
// of the name's FNV-1a-32 ("SscanQuick811c9dc5" for a nameless Quick scan).
std::string ScheduledScanKey(const ::services::ScheduledScanId& id);

class ScheduledScanHandler {
 public:
  // `scans` answers the state of the current scheduled scan; may be null.
  explicit ScheduledScanHandler(const HandlerDeps& deps, ScanManager* scans = nullptr)
      : deps_(deps), scans_(scans) {}

  TAVRO_SCHEDULED_SCAN_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)
  TAVRO_HANDLER_DECLARE_ENTRY(ScheduleScan, ScheduledScan)
  TAVRO_HANDLER_DECLARE_ENTRY(RemoveScheduledScan, ScheduledScanId)

 private:
  scheduler::Scheduler* Scheduler() const;

  HandlerDeps deps_;
  ScanManager* scans_;
};

}  // namespace tavro::agent
