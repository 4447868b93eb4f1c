/*
 * Answers requests about stored scan reports from the scan history. Two calls stream their answer
 * (the history and a report's threats) and two fill a response (a summary and the removal of
 * reports). They first fetch the history from the container and return an error if there is none.
 * The reading calls end at the first load or send error, while removal notes failures per report
 * and goes on.
 */
#include "tavro/agent/report_handler.h"

#include <string>

#include "tavro/services/history/scan_history.h"

namespace tavro::agent {
namespace {

// The error is built once, on the first call, and the returned reference stays valid after it.
const base::Error& ErrInvalidParameter() {
  static const base::Error e = base::Error::New("invalid parameter");
  return e;
}

const base::Error& ErrNoScanHistory() {
  static const base::Error e = base::Error::New("scan history not available");
  return e;
}

// Null when there is no container or it has no history, so callers check the result before use.
// The history stays owned elsewhere.
services::ScanHistory* History(const HandlerDeps& deps) {
  return deps.container != nullptr ? deps.container->ScanHistory() : nullptr;
}

}  // namespace

base::Error ReportHandler::ScanHistory(const services::Empty&, services::TavroAgent_ScanHistoryServer& stream) {
  deps_.logger.Debug("scan history");
  services::ScanHistory* history = History(deps_);
  if (history == nullptr) return ErrNoScanHistory();
  // The callback passes a send's error to List, whose result becomes the result of the call. It
  // holds the stream by reference and so must not outlive this call.
  return history->List([&stream](const services::ScanRecordPtr& record) -> base::Error {
    services::ScanReport report;
    report.mutable_scan()->set_id(record->id);
    *report.mutable_summary() = record->Summary();
    return stream.Send(report);
  });
}

base::Error ReportHandler::ScanReportSummary(const services::RequestContext&, const services::Scan& request,
                                             services::ScanSummary* response) {
  deps_.logger.Debug("scan report summary", {{"sid", request.id()}});
  services::ScanHistory* history = History(deps_);
  if (history == nullptr) return ErrNoScanHistory();
  base::Result<services::ScanRecordPtr> record = history->Get(request.id());
  if (!record.ok()) return record.error();
  *response = (*record)->Summary();
  return {};
}

base::Error ReportHandler::ScanReportThreats(const services::Scan& request,
                                             services::TavroAgent_ScanReportThreatsServer& stream) {
  deps_.logger.Debug("scan report threats", {{"sid", request.id()}});
  services::ScanHistory* history = History(deps_);
  if (history == nullptr) return ErrNoScanHistory();
  base::Result<services::ScanRecordPtr> record = history->Get(request.id());
  if (!record.ok()) return record.error();
  for (const auto& [id, threat] : (*record)->threats) {
    // The lock covers the send because the event is read there. A failed send returns from inside
    // the loop, and the guard then releases the lock.
    std::lock_guard<std::mutex> lock(threat->mu);
    TAVRO_RETURN_IF_ERROR(stream.Send(threat->event));
  }
  return {};
}

base::Error ReportHandler::RemoveScanReport(const services::RequestContext&,
                                            const services::ScanReportRemoveRequest& request,
                                            services::ScanReportRemoveResponse* response) {
  deps_.logger.Debug("removing scan reports");
  // The permission was asserted before this point, so a refused caller
  // learns nothing about the request.
  if (request.scans_size() == 0) return ErrInvalidParameter();
  services::ScanHistory* history = History(deps_);
  if (history == nullptr) return ErrNoScanHistory();
  for (const services::Scan& scan : request.scans()) {
    // One result per requested scan, in request order. It starts as a success and is turned into a
    // failure only if the delete reports an error.
    auto* result = response->add_results();
    result->set_scanid(scan.id());
    result->set_value(true);
    // A report that is not stored is already gone: removed, as asked.
    if (base::Error err = history->Delete(scan.id())) {
      result->set_value(false);
      result->set_reason(err.Text());
    } else {
      deps_.logger.Debug("scan report removed", {{"sid", scan.id()}});
    }
  }
  // Success here means that the list was worked through, not that each delete worked; failures are
  // found in the results.
  return {};
}

// ScanReportRemediate is defined in report_remediate.cc, with the scan
// threats' remediation.

}  // namespace tavro::agent
