// ScanReportRemediate: the user's choices applied to the threats of a
// stored scan report, which is saved again with them.
#include "tavro/agent/remediation.h"
#include "tavro/agent/report_handler.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/history/scan_history.h"

namespace tavro::agent {

// ScanReportActions was asserted by the front's permission gate (which logs
// "scan report remediate denied") before this runs.
base::Error ReportHandler::ScanReportRemediate(const services::RequestContext& ctx,
                                               const ::services::ScanRemediationRequest& request,
                                               ::services::ScanRemediationResponse* response) {
  const log::Logger logger = deps_.logger.With("sid", request.scanid());
  logger.Debug(base::Sprintf("executing %d scan remediations", request.actions_size()));
  services::CoreServices* core = deps_.container;
  if (core == nullptr || core->ScanHistory() == nullptr) return base::Error::New("scan history not available");
  services::SecurityContext sc;
  if (core->Acl() != nullptr) sc = core->Acl()->FromContext(ctx);
  else if (ctx.Internal()) sc = services::AclLocalSecurityContext();

  auto loaded = core->ScanHistory()->Get(request.scanid());
  if (!loaded.ok()) {
    logger.Error("remediation scan load failed", {loaded.error()});
    return loaded.error();
  }
  services::ScanRecord& record = **loaded;
  std::vector<::services::ScanRemediationResponse_Result> results =
      RemediateScanThreats(sc, core, request, record, logger);
  if (base::Error err = core->ScanHistory()->Save(record); !err.ok()) {
    logger.Error("report update failed", {err});
    return err;
  }
  logger.Debug("report update succeeded");
  response->Clear();
  for (auto& r : results) *response->add_results() = std::move(r);
  return base::Error();
}

}  // namespace tavro::agent
