// Features, options, status and the activity stream.
//
// One of the handlers behind the TavroAgent front (tavro_agent.h): the
// front forwards each operation listed below here, after the permission
// gate has let the call through. The values live in the settings store,
// which also checks the caller's permission for every change; the handler
// passes it the caller's security context.
//
// MonitorActivity forwards the activity broadcaster's events to one client.
// The broadcaster waits for every listener to take each event, so a stream
// never makes it wait on the network: a worker of the stream takes each
// event at once into a buffer of kMonitorBuffer events, and the call's own
// thread sends from there. A client that falls that many events behind is
// disconnected (its call is cancelled) with a warning.
//
// Each stream holds two threads while it lasts, so their number is bounded:
// kMaxMonitorsPerIdentity per caller identity and kMaxMonitors in all; a
// stream past either is refused with ErrResourceExhausted() (status
// RESOURCE_EXHAUSTED) before it holds anything.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "tavro/agent/handler.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::agent {

// Events a MonitorActivity client may fall behind before it is disconnected.
inline constexpr size_t kMonitorBuffer = 1024;
// Open MonitorActivity streams allowed per caller identity and in all.
inline constexpr int kMaxMonitorsPerIdentity = 8;
inline constexpr int kMaxMonitors = 32;

#define TAVRO_FEATURES_OPERATIONS(UNARY, STREAM) \
  UNARY(GetFeatures, Empty, Features)                             \
  UNARY(ToggleFeature, FeatureState, Empty)                       \
  UNARY(GetGeneralOptions, Empty, GeneralOptions)                 \
  UNARY(SetGeneralOptions, GeneralOptions, Empty)                 \
  UNARY(GetThreatDefStatus, Empty, ThreatDefStatus)               \
  UNARY(SetScheduledScansOptions, ScheduledScansOptions, Empty)   \
  UNARY(GetScheduledScansOptions, Empty, ScheduledScansOptions)   \
  STREAM(MonitorActivity, Empty, ActivityEvent)                   \
  UNARY(SetApOptions, ApOptions, Empty)                           \
  UNARY(GetApOptions, Empty, ApOptions)                           \
  UNARY(GetPermissions, Empty, PermissionsResponse)

class FeaturesHandler {
 public:
  explicit FeaturesHandler(const HandlerDeps& deps) : deps_(deps) {}

  TAVRO_FEATURES_OPERATIONS(TAVRO_HANDLER_DECLARE_UNARY, TAVRO_HANDLER_DECLARE_STREAM)

 private:
  services::SettingsManager* Settings() const;
  services::SecurityContext Caller(const services::RequestContext& ctx) const;
  // Counts a new stream of `identity` in; false when a limit is reached.
  bool AdmitMonitor(const std::string& identity);
  void ReleaseMonitor(const std::string& identity);

  HandlerDeps deps_;
  std::mutex monitors_mu_;
  std::map<std::string, int> monitors_by_identity_;
  int monitors_ = 0;
};

}  // namespace tavro::agent
