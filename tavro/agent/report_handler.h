// Stored scan reports: history, summary, threats, removal and remediation.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. Every call loads the records it works on,
// so two calls never share a record in memory; a threat's lock is held
// only while its event is sent.
#pragma once

#include "tavro/agent/handler.h"

namespace tavro::agent {

#define TAVRO_REPORT_OPERATIONS(UNARY, STREAM) \
  STREAM(ScanHistory, Empty, ScanReport)                                        \
  UNARY(ScanReportSummary, Scan, ScanSummary)                                   \
  STREAM(ScanReportThreats, Scan, ScanEvent)                                    \
  UNARY(RemoveScanReport, ScanReportRemoveRequest, ScanReportRemoveResponse)    \
  UNARY(ScanReportRemediate, ScanRemediationRequest, ScanRemediationResponse)

class ReportHandler {
 public:
  explicit ReportHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_REPORT_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)
  TAVRO_HANDLER_DECLARE_ENTRY(RemoveScanReport, ScanReportRemoveRequest)
  TAVRO_HANDLER_DECLARE_ENTRY(ScanReportRemediate, ScanRemediationRequest)

 private:
  HandlerDeps deps_;
};

}  // namespace tavro::agent
