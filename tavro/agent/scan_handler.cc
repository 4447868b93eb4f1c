/*
 * Serves the on-demand scan calls by passing them to one scan manager. Creation hands back an id,
 * and the later calls name the scan by it. Start and resume get a loop from the manager and run it
 * on the calling thread, so such a call lasts as long as its loop. A successful pause or resume is
 * also told to the state-change callback, if one is set.
 */
#include "tavro/agent/scan_handler.h"

#include "tavro/services/settings_manager.h"

namespace tavro::agent {

// The permission gate of the front has already let these calls through;
// here they meet the scan manager.

base::Error ScanHandler::ScanCreate(const services::RequestContext& ctx, const ::services::ScanCreateRequest& request,
                                    ::services::Scan* response) {
  ::services::ScanAction action = ::services::Skip;
  // Without a container or settings the action stays Skip, so a scan can still be created.
  if (deps_.container != nullptr && deps_.container->Settings() != nullptr) {
    action = deps_.container->Settings()->GetScanAction();
  }
  // Points at the caller's message or at the copy below, which is declared outside the branch so
  // that it outlives the call to Create.
  const ::services::ScanCreateRequest* req = &request;
  ::services::ScanCreateRequest stripped;
  if (!ctx.Internal()) {
    // Only the scheduler, in process, may mark a scan as its own: the mark
    // changes the permission asked to control it and turns remediation off.
    stripped = request;
    stripped.mutable_meta()->erase(kScheduledScanKey);
    stripped.mutable_meta()->erase(kScanIdKey);
    req = &stripped;
  }
  auto id = manager_->Create(req, action);
  if (!id.ok()) {
    deps_.logger.Error("scan create failed", {id.error()});
    return id.error();
  }
  deps_.logger.Debug("scan created", {{"sid", *id}, log::Field("type", static_cast<int>(request.type()))});
  response->Clear();
  response->set_id(*id);
  return base::Error();
}

base::Error ScanHandler::ScanStart(const ::services::Scan& request, services::TavroAgent_ScanStartServer& stream) {
  auto loop = manager_->Start(request.id(), deps_.container);
  if (!loop.ok()) {
    deps_.logger.Error("scan failed to start", {loop.error(), {"sid", request.id()}});
    return loop.error();
  }
  deps_.logger.Debug("scan started", {{"sid", request.id()}});
  // Blocks here until the loop returns; its error becomes the result of the call.
  return (*loop)(deps_.container, stream);
}

base::Error ScanHandler::ScanPause(const services::RequestContext&, const ::services::Scan& request,
                                   ::services::Empty*) {
  base::Error err = manager_->Suspend(request.id());
  if (!err.ok()) {
    deps_.logger.Error("scan failed to pause", {err, {"sid", request.id()}});
    return err;
  }
  deps_.logger.Debug("scan paused", {{"sid", request.id()}});
  // The tracker decides whether this is the current scheduled scan.
  if (deps_.on_scan_state_changed) deps_.on_scan_state_changed(request.id(), static_cast<int>(ScanState::kSuspended));
  return base::Error();
}

base::Error ScanHandler::ScanResume(const ::services::Scan& request, services::TavroAgent_ScanResumeServer& stream) {
  auto loop = manager_->Resume(request.id());
  if (!loop.ok()) {
    deps_.logger.Error("scan failed to resume", {loop.error(), {"sid", request.id()}});
    return loop.error();
  }
  deps_.logger.Debug("scan resumed", {{"sid", request.id()}});
  // Told before the loop runs, because the loop may only return when the scan is over.
  if (deps_.on_scan_state_changed) deps_.on_scan_state_changed(request.id(), static_cast<int>(ScanState::kRunning));
  // An empty result means a scheduled scan: the loop from its start is still there and goes on by
  // itself, so this stream ends with success and no events.
  if (!loop->has_value()) return base::Error();
  return (**loop)(deps_.container, stream);
}

base::Error ScanHandler::ScanStop(const services::RequestContext&, const ::services::Scan& request,
                                  ::services::Empty*) {
  deps_.logger.Debug("scan stop", {{"sid", request.id()}});
  // Delete also succeeds for an unknown id, so stopping a scan twice is no error.
  return manager_->Delete(request.id());
}

}  // namespace tavro::agent
