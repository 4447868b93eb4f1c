/*
 * Answers the detection operations from the core's detection history. Both listings go through one
 * helper that walks the store and streams the events a predicate accepts, so they differ only in
 * that predicate. Remediation first settles whose rights apply, then hands the decision to
 * RemediateApThreat and puts its outcome into the response.
 */
#include "tavro/agent/detection_handler.h"

#include "tavro/agent/ap_manager.h"
#include "tavro/agent/remediation.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/history/ap_history.h"

namespace tavro::agent {
namespace {

// Sends every stored detection `keep` accepts, in the store's order; the
// first failed send or listing error ends the call.
template <typename Stream, typename Keep>
base::Error SendHistory(services::CoreServices* core, Stream& stream, Keep keep) {
  if (core == nullptr || core->ApHistory() == nullptr) return base::Error::New("detection history not available");
  return core->ApHistory()->List([&](const ::services::ApEvent& ev) -> base::Error {
    // An empty error means success, so a filtered event lets the walk go on to the next one.
    if (!keep(ev)) return base::Error();
    return stream.Send(ev);
  });
}

}  // namespace

base::Error DetectionHandler::ApHistory(const ::services::Empty&, services::TavroAgent_ApHistoryServer& stream) {
  deps_.logger.Debug("ap history");
  return SendHistory(deps_.container, stream, [](const ::services::ApEvent&) { return true; });
}

base::Error DetectionHandler::ApPendingRemediation(const ::services::Empty&,
                                                   services::TavroAgent_ApPendingRemediationServer& stream) {
  deps_.logger.Debug("ap remediation pending");
  return SendHistory(deps_.container, stream,
                     [](const ::services::ApEvent& ev) { return ev.action() == ::services::Prompt; });
}

// ApActions was asserted by the front's permission gate before this runs.
base::Error DetectionHandler::ApRemediate(const services::RequestContext& ctx,
                                          const ::services::ApRemediationRequest& request,
                                          ::services::ApRemediationResponse* response) {
  deps_.logger.Debug("ap remediate",
                     {{"eventId", request.eventid()}, {"action", services::EnumText(request.action())}});
  services::CoreServices* core = deps_.container;
  services::SecurityContext sc;
  // The ACL service, where there is one, decides the caller's rights. Without it only an internal
  // request gets the local context; another caller keeps the default-constructed one.
  if (core != nullptr && core->Acl() != nullptr) sc = core->Acl()->FromContext(ctx);
  else if (ctx.Internal()) sc = services::AclLocalSecurityContext();
  *response = RemediateApThreat(sc, core, dynamic_cast<ApManager*>(deps_.ap_monitor), request.eventid(),
                                request.action());
  // A refused or failed remediation is an answer, not a call error: the call still returns
  // success, and the client has to read value() and reason().
  if (!response->value()) {
    deps_.logger.Debug("remediation failed", {{"eventId", response->eventid()}, {"reason", response->reason()}});
  }
  return base::Error();
}

}  // namespace tavro::agent
