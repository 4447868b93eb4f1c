// What every handler of the TavroAgent front shares: its dependencies and
// the macros that declare its operations with the service's signatures.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/services/ap_activity_monitor.h"
#include "tavro/services/core_services.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/schema/schema.h"

namespace tavro::scheduler {
class Scheduler;
}  // namespace tavro::scheduler

namespace tavro::agent {

// Given to every handler when the front is built. The container outlives
// the front; handlers reach the services (settings, histories, plugins,
// access control) only through it.
struct HandlerDeps {
  services::CoreServices* container = nullptr;
  log::Logger logger;
  // The judge of real-time detections handed to the scan plugin when
  // protection is switched on. Until the agent has one, switching
  // protection on fails and the failure is kept in the feature's status.
  services::ApActivityMonitor* ap_monitor = nullptr;
  // Told after the general options were stored (the supervisor re-registers
  // the definitions update when its period changed); may be empty.
  std::function<void(const ::services::GeneralOptions& before, const ::services::GeneralOptions& after)>
      on_general_options_changed;
  // The supervisor's scheduled-scan tracker, reached through these so that
  // handlers do not depend on the supervisor; each may be empty (tests, or
  // before the supervisor is built). A scan's new state is the scan
  // manager's value (1 running, 2 suspended).
  std::function<void(const std::string& scan_id, int state)> on_scan_state_changed;
  std::function<void()> on_scheduled_scans_changed;
  std::function<::services::ScheduledScanInfo()> scheduled_scan_info;
  // The supervisor's task scheduler (null or empty until it exists) and the
  // definitions location of its configuration: UpdateDefinitions registers
  // its once-task there.
  std::function<scheduler::Scheduler*()> scheduler;
  std::string definitions_location;
  // Cleans the file at a path with an on-demand Disinfect scan and waits
  // for the verdict (remediation's disinfection); empty: DisinfectRestore
  // fails.
  std::function<base::Error(const std::string& path)> disinfect_file;
  // A folder of the agent's home that only root may enter, for the copies
  // DisinfectRestore cleans before they go back; created 0700 when absent.
  // Empty: DisinfectRestore fails.
  std::string private_temp_folder;
  // How long a scan may stay paused before it is canceled (configuration
  // "max_suspend_timeout" of section "agent"; 0: 180 s).
  std::chrono::nanoseconds max_suspend_timeout{0};
};

}  // namespace tavro::agent

// An operation of a handler, with the signature of the service's interface.
#define TAVRO_HANDLER_DECLARE_UNARY(name, Req, Resp)                                    \
  base::Error name(const ::tavro::services::RequestContext& ctx, const ::services::Req& request, \
                   ::services::Resp* response);
#define TAVRO_HANDLER_DECLARE_STREAM(name, Req, Resp) \
  base::Error name(const ::services::Req& request,  \
                   ::tavro::services::TavroAgent_##name##Server& stream);

// The entry line of an operation, which the front writes before the
// permission check, so that a refused call leaves it too.
#define TAVRO_HANDLER_DECLARE_ENTRY(name, Req)                                                \
  void name##Entry(const ::tavro::services::RequestContext& ctx, const ::services::Req& request) const;

// The placeholder answer of an operation not filled in yet, defined for the
// class named by TAVRO_HANDLER_CLASS.
#define TAVRO_HANDLER_PLACEHOLDER_UNARY(name, Req, Resp)                                     \
  base::Error TAVRO_HANDLER_CLASS::name(const ::tavro::services::RequestContext&,               \
                                        const ::services::Req&, ::services::Resp*) {            \
    return ::tavro::services::NotImplemented(#name);                                           \
  }
#define TAVRO_HANDLER_PLACEHOLDER_STREAM(name, Req, Resp)                                     \
  base::Error TAVRO_HANDLER_CLASS::name(const ::services::Req&,                                 \
                                        ::tavro::services::TavroAgent_##name##Server&) {        \
    return ::tavro::services::NotImplemented(#name);                                           \
  }
