// Scheduled scans: schedule, list, remove, and the tracker's info.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. Operations not filled in yet answer as the
// placeholder service does ("<operation> not implemented").
#pragma once

#include "tavro/agent/handler.h"

namespace tavro::agent {

#define TAVRO_SCHEDULED_SCAN_OPERATIONS(UNARY, STREAM) \
  UNARY(ScheduleScan, ScheduledScan, Empty)               \
  STREAM(ListScheduledScans, Empty, ScheduledScan)        \
  UNARY(RemoveScheduledScan, ScheduledScanId, Empty)      \
  UNARY(GetScheduledScanInfo, Empty, ScheduledScanInfo)

class ScheduledScanHandler {
 public:
  explicit ScheduledScanHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_SCHEDULED_SCAN_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)

 private:
  HandlerDeps deps_;
};

}  // namespace tavro::agent
