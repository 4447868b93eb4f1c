#include "tavro/agent/report_handler.h"

namespace tavro::agent {

// ScanReportRemediate is defined in report_remediate.cc.
#define TAVRO_HANDLER_CLASS ReportHandler
TAVRO_HANDLER_PLACEHOLDER_STREAM(ScanHistory, Empty, ScanReport)
TAVRO_HANDLER_PLACEHOLDER_UNARY(ScanReportSummary, Scan, ScanSummary)
TAVRO_HANDLER_PLACEHOLDER_STREAM(ScanReportThreats, Scan, ScanEvent)
TAVRO_HANDLER_PLACEHOLDER_UNARY(RemoveScanReport, ScanReportRemoveRequest, ScanReportRemoveResponse)
#undef TAVRO_HANDLER_CLASS

}  // namespace tavro::agent
