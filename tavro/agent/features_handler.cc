/*
 * Serves the feature switches, the option groups, the definition status, the caller's permissions
 * and the live activity stream. Operations on settings fetch the store through Settings(), fail
 * when there is none, and make changes under the context from Caller(). Turning protection on or
 * off and saving general options also reach the plugins, after the store has accepted the change.
 * MonitorActivity works with two threads: a taker moves events from the broadcaster's channel into
 * a bounded buffer, and the call's thread sends them to the client. Its admission counters are
 * shared by concurrent calls and guarded by monitors_mu_.
 */
#include "tavro/agent/features_handler.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/context.h"

#include "tavro/agent/operation_permissions.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/app_update_plugin.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/settings_manager.h"
#include "tavro/services/update_plugin.h"

namespace tavro::agent {
namespace {

const base::Error& ErrNoApMonitor() {
  static const base::Error e = base::Error::New("no activity monitor for real-time protection");
  return e;
}

}  // namespace

// Null when either the container or its settings are missing. A non-null result therefore also
// proves the container exists, which is why callers use deps_.container without another check
// afterwards.
services::SettingsManager* FeaturesHandler::Settings() const {
  return deps_.container != nullptr ? deps_.container->Settings() : nullptr;
}

services::SecurityContext FeaturesHandler::Caller(const services::RequestContext& ctx) const {
  // The same rule as the permission gate's, so a setter never sees another
  // caller than the gate did.
  return PermissionGate::AclResolver(deps_.container != nullptr ? deps_.container->Acl() : nullptr)(ctx);
}

base::Error FeaturesHandler::GetFeatures(const services::RequestContext&, const services::Empty&,
                                         services::Features* response) {
  deps_.logger.Debug("get features");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  services::Features features = settings->GetFeatures();
  // An empty feature list counts as a failure, so a client never takes it for a product without
  // features.
  if (features.status_size() == 0) return base::Error::New("failed");
  services::ScanPlugin* scan = deps_.container->Scan();
  for (services::FeatureStatus& st : *features.mutable_status()) {
    st.set_ready(true);
    // Readiness is worked out on each call and overwrites what was stored. For real-time
    // protection it tells whether protection is running now, which can differ from the stored
    // switch.
    if (st.feature() == services::ActiveProtection) st.set_ready(scan != nullptr && scan->IsApRunning());
  }
  *response = std::move(features);
  return {};
}

base::Error FeaturesHandler::ToggleFeature(const services::RequestContext& ctx,
                                           const services::FeatureState& request, services::Empty*) {
  deps_.logger.Debug("toggle features");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  const services::SecurityContext sc = Caller(ctx);
  // The store comes first: if it refuses the caller, protection is not touched. The wanted state
  // stays stored even if starting or stopping fails below; that failure goes into the feature's
  // status.
  TAVRO_RETURN_IF_ERROR(settings->SetFeatureState(sc, request));
  switch (request.feature()) {
    case services::ActiveProtection: {
      services::FeatureStatus status;
      // Starts from the stored status so that its other fields are kept, then clears the error and
      // reason so that an earlier failure does not outlive a successful switch.
      if (auto stored = settings->GetFeatureStatus(services::ActiveProtection)) status = *stored;
      status.set_feature(services::ActiveProtection);
      status.set_error(false);
      status.clear_reason();
      services::ScanPlugin* scan = deps_.container->Scan();
      base::Error err;
      if (request.active()) {
        deps_.logger.Debug("turning ap on");
        // Protection only runs with a judge for its detections; without one
        // it stays off and the status says why.
        if (deps_.ap_monitor == nullptr) {
          err = ErrNoApMonitor();
        } else if (scan == nullptr) {
          err = base::Error::New("scan plugin not available");
        } else {
          err = scan->ApStart(deps_.ap_monitor);
        }
      } else {
        deps_.logger.Debug("turning ap off");
        // Without a scan plugin there is nothing to stop, so turning protection off succeeds.
        err = scan != nullptr ? scan->ApStop() : base::Error();
      }
      // A failed start or stop does not fail the call. The client learns of it from the error and
      // reason in the feature's status; only a failure to save that status is returned.
      if (err) {
        status.set_error(true);
        status.set_reason(err.Text());
      }
      if (base::Error serr = settings->SetFeatureStatus(status)) {
        deps_.logger.Warn("failed to sync ap state", {serr});
        return serr;
      }
      return {};
    }
    case services::AppUpdate: {
      // The switch and the updates option describe the same choice, so both are kept in step: on
      // becomes Install, off becomes Notify. The current options are read first because the setter
      // takes the whole set, and the other fields must stay as they are.
      services::GeneralOptions options = settings->GetGeneralOptions();
      options.set_updates(request.active() ? services::GeneralOptions::Install
                                           : services::GeneralOptions::Notify);
      if (base::Error err = settings->SetGeneralOptions(sc, options)) {
        deps_.logger.Warn("failed to sync app update state", {err});
        return err;
      }
      return {};
    }
    default:
      return {};
  }
}

base::Error FeaturesHandler::GetGeneralOptions(const services::RequestContext& ctx, const services::Empty&,
                                               services::GeneralOptions* response) {
  deps_.logger.Debug("get general options");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  // A network caller sees a masked proxy password; sent back unchanged it
  // keeps the stored one.
  *response = settings->GetGeneralOptions(Caller(ctx));
  return {};
}

base::Error FeaturesHandler::SetGeneralOptions(const services::RequestContext& ctx,
                                               const services::GeneralOptions& request, services::Empty*) {
  deps_.logger.Debug("set general options");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  const services::SecurityContext sc = Caller(ctx);
  // Has to be read before the save, as it is the old side of the comparison handed to
  // on_general_options_changed.
  const services::GeneralOptions before = settings->GetGeneralOptions();
  if (base::Error err = settings->SetGeneralOptions(sc, request)) {
    deps_.logger.Info("set options failed", {err});
    return err;
  }
  // The new side is read back from the store instead of taken from the request, because the store
  // may keep a value the request only masks. The callback runs even if the feature state below
  // cannot be saved.
  if (deps_.on_general_options_changed) deps_.on_general_options_changed(before, settings->GetGeneralOptions());
  services::FeatureState state;
  state.set_feature(services::AppUpdate);
  // The reverse of the mapping in ToggleFeature: Notify means off and every other mode means on.
  // Toggling on later therefore sets Install, whichever mode was chosen here.
  state.set_active(request.updates() != services::GeneralOptions::Notify);
  if (base::Error err = settings->SetFeatureState(sc, state)) {
    deps_.logger.Warn("failed to sync app update state", {err, {"active", state.active()}});
    return err;
  }
  // The plugins get the proxy as the caller sent it; they keep their own
  // copy and report nothing worth failing the call for.
  if (services::AppUpdatePlugin* app = deps_.container->AppUpdate()) (void)app->SetProxy(&request.proxy());
  if (services::UpdatePlugin* upd = deps_.container->Update()) (void)upd->SetProxy(&request.proxy());
  return {};
}

base::Error FeaturesHandler::GetThreatDefStatus(const services::RequestContext&, const services::Empty&,
                                                services::ThreatDefStatus* response) {
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  // The reply joins two sources: the definitions in use give the version and timestamp, the update
  // state gives the updating flag and the progress.
  const services::DefVersionInfo def = settings->DefVersion();
  const services::DefUpdateState upd = settings->DefUpdateStatus();
  response->set_version(def.version);
  response->set_updating(upd.updating);
  response->set_timestamp(def.timestamp.Unix());
  response->set_progress(upd.progress);
  return {};
}

base::Error FeaturesHandler::SetScheduledScansOptions(const services::RequestContext& ctx,
                                                      const services::ScheduledScansOptions& request,
                                                      services::Empty*) {
  deps_.logger.Debug("setting scheduled scan options");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  // The store's answer is the call's answer, so a refusal or a failed save reaches the client
  // unchanged.
  return settings->SetScheduledScansOptions(Caller(ctx), request);
}

base::Error FeaturesHandler::GetScheduledScansOptions(const services::RequestContext&, const services::Empty&,
                                                      services::ScheduledScansOptions* response) {
  deps_.logger.Debug("get scheduled scan options");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  *response = settings->GetScheduledScansOptions();
  return {};
}

namespace {

const base::Error& ErrMonitorTooSlow() {
  static const base::Error e = base::Error::New("monitor client too slow");
  return e;
}

// The events of one MonitorActivity stream between the broadcaster and the
// client. The taker puts, the call's thread takes.
class MonitorBuffer {
 public:
  // False once the buffer overflowed: the client is to be disconnected.
  bool Put(services::ActivityEventPtr ev) {
    std::lock_guard<std::mutex> l(mu_);
    // Overflow is final: even if the client catches up, nothing more is accepted, so it never gets
    // a stream with a silent gap.
    if (overflow_) return false;
    // The buffer holds up to kMonitorBuffer events. The next one is dropped and marks the
    // overflow, and the wake-up lets a waiting Take report it.
    if (q_.size() >= kMonitorBuffer) {
      overflow_ = true;
      cv_.notify_all();
      return false;
    }
    q_.push_back(std::move(ev));
    cv_.notify_all();
    return true;
  }
  // Wakes Take when `ctx` is cancelled.
  void Wake() {
    // The lock matters although nothing is changed here. Without it, a cancellation could fall
    // between Take's check of the condition and its wait, and the wake-up would be lost.
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  }
  bool Overflowed() {
    std::lock_guard<std::mutex> l(mu_);
    return overflow_;
  }
  enum class Got { kEvent, kOverflow, kEnded };
  Got Take(const base::Context& ctx, services::ActivityEventPtr* ev) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return !q_.empty() || overflow_ || ctx.Cancelled(); });
    // Overflow is tested before cancellation because the taker cancels the call on overflow. In
    // the other order a slow client would look like one that had left. Both tests come before the
    // queue, so events still waiting are dropped in either case.
    if (overflow_) return Got::kOverflow;
    if (ctx.Cancelled()) return Got::kEnded;
    *ev = std::move(q_.front());
    q_.pop_front();
    return Got::kEvent;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<services::ActivityEventPtr> q_;
  bool overflow_ = false;
};

}  // namespace

// Checks and counts under one lock, so two calls arriving together cannot both take the last slot.
// Each successful call must be paired with one ReleaseMonitor for the same identity.
bool FeaturesHandler::AdmitMonitor(const std::string& identity) {
  std::lock_guard<std::mutex> l(monitors_mu_);
  int& mine = monitors_by_identity_[identity];
  if (mine >= kMaxMonitorsPerIdentity || monitors_ >= kMaxMonitors) {
    // The lookup above creates an entry of zero for a new identity. It is removed again on
    // refusal, so refused callers do not make the map grow.
    if (mine == 0) monitors_by_identity_.erase(identity);
    return false;
  }
  ++mine;
  ++monitors_;
  return true;
}

void FeaturesHandler::ReleaseMonitor(const std::string& identity) {
  std::lock_guard<std::mutex> l(monitors_mu_);
  auto it = monitors_by_identity_.find(identity);
  if (it == monitors_by_identity_.end()) return;
  // Identities without streams are not kept: with two open streams the first release leaves a
  // count of one, and the second removes the entry.
  if (--it->second == 0) monitors_by_identity_.erase(it);
  --monitors_;
}

base::Error FeaturesHandler::MonitorActivity(const services::Empty&,
                                             services::TavroAgent_MonitorActivityServer& stream) {
  services::ActivityBroadcaster* bcast = deps_.container != nullptr ? deps_.container->Activity() : nullptr;
  if (bcast == nullptr) return base::Error::New("failed");
  const base::Context& call = stream.Context().Done();
  const std::string& identity = stream.Context().Identity();
  if (!AdmitMonitor(identity)) {
    deps_.logger.Warn("too many activity monitors, refusing", {{"identity", identity}});
    return base::Error::Wrap("too many activity monitors", services::ErrResourceExhausted());
  }
  // Gives the slot back on every way out from here on. Declared before the buffer and the channel,
  // it runs after they are destroyed, so the slot stays taken until the stream is fully wound
  // down.
  struct Release {
    FeaturesHandler* h;
    const std::string& id;
    ~Release() { h->ReleaseMonitor(id); }
  } release{this, identity};

  MonitorBuffer buffer;
  base::Channel<services::ActivityEventPtr> listener;
  base::Context taker_done;
  // Takes every delivery at once, so the broadcaster waits for this thread
  // only, never for the client; after an overflow it keeps taking (and
  // dropping) until the listener is removed.
  std::thread taker([&] {
    bool overflowed = false;
    while (std::optional<services::ActivityEventPtr> v = listener.Receive(&taker_done)) {
      // Once overflowed is set the event is received and dropped without touching the buffer, so
      // the warning and the cancellation happen once.
      if (!overflowed && !buffer.Put(std::move(*v))) {
        overflowed = true;
        deps_.logger.Warn("monitor client too slow, disconnecting", {{"buffered", static_cast<int64_t>(kMonitorBuffer)}});
        // Ends the call, and with it a send blocked on the client.
        call.Cancel();
      }
    }
  });
  // Registered only after the taker has started, so that the first delivery already has a
  // receiver.
  bcast->Register(&listener);
  deps_.logger.Debug("monitor client registered");
  base::Error result;
  {
    // Take waits on the buffer's condition variable, which a cancelled context does not signal by
    // itself; the hook does that. Its scope ends before the buffer is destroyed.
    base::CancelHook hook(&call, [&buffer] { buffer.Wake(); });
    for (;;) {
      services::ActivityEventPtr ev;
      const MonitorBuffer::Got got = buffer.Take(call, &ev);
      if (got == MonitorBuffer::Got::kOverflow) {
        result = ErrMonitorTooSlow();
        break;
      }
      // A client that has left is a normal end, so the result stays empty.
      if (got == MonitorBuffer::Got::kEnded) {
        deps_.logger.Debug("closing monitor - client gone");
        break;
      }
      // An empty value ends the stream.
      if (ev == nullptr) break;
      if (base::Error err = stream.Send(*ev)) {
        // A send cut short by the disconnection reports why.
        if (buffer.Overflowed()) {
          result = ErrMonitorTooSlow();
          break;
        }
        deps_.logger.Debug("closing client monitor connection", {err});
        result = err;
        break;
      }
    }
  }
  // The taker still drains while the removal is pending.
  bcast->Unregister(&listener);
  // The order is fixed: unregister, then stop the taker, then join. Stopping the taker first could
  // leave the broadcaster waiting on a channel nobody reads. The join must come before the return
  // because the thread uses this call's local variables.
  taker_done.Cancel();
  taker.join();
  return result;
}

base::Error FeaturesHandler::SetApOptions(const services::RequestContext& ctx, const services::ApOptions& request,
                                          services::Empty*) {
  deps_.logger.Debug("setting ap options");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  return settings->SetApOptions(Caller(ctx), request);
}

base::Error FeaturesHandler::GetApOptions(const services::RequestContext&, const services::Empty&,
                                          services::ApOptions* response) {
  deps_.logger.Debug("get ap options");
  services::SettingsManager* settings = Settings();
  if (settings == nullptr) return base::Error::New("failed");
  *response = settings->GetApOptions();
  // The request context is not consulted, so every caller that gets here reads the same options.
  return {};
}

base::Error FeaturesHandler::GetPermissions(const services::RequestContext& ctx, const services::Empty&,
                                            services::PermissionsResponse* response) {
  // Reports the permissions of the resolved caller, the same context the setters pass to the
  // store. It needs no settings store, so it works without one.
  const services::SecurityContext sc = Caller(ctx);
  deps_.logger.Debug("get permissions", {{"cid", sc.Identity()}});
  for (services::Permission p : sc.Permissions()) response->add_permissions(p);
  return {};
}

}  // namespace tavro::agent
