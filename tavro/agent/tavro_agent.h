// The implementation of the local service: a thin front over one handler
// per group of operations. For every operation it writes the handler's
// entry line where the handler has one, asks the permission gate
// (operation_permissions.h), then forwards to the handler that owns the
// operation. It holds no state and takes no lock of its own; the handlers'
// services guard their own state.
//
// The same object serves the RPC server and the agent's own callers. The
// task scheduler and the tasks never include tavro/agent: they reach it as
// services::TavroAgentServer through the container (CoreServices::Agent)
// and call it with RequestContext::Local() and the in-process streams
// (tavro/services/rpc/in_process_streams.h).
#pragma once

#include <type_traits>

#include "tavro/agent/detection_handler.h"
#include "tavro/agent/exclusion_handler.h"
#include "tavro/agent/features_handler.h"
#include "tavro/agent/handler.h"
#include "tavro/agent/operation_permissions.h"
#include "tavro/agent/quarantine_handler.h"
#include "tavro/agent/report_handler.h"
#include "tavro/agent/scan_handler.h"
#include "tavro/agent/scheduled_scan_handler.h"
#include "tavro/agent/update_handler.h"
#include "tavro/services/rpc/tavro_agent_server.h"

namespace tavro::agent {

// Every handler in one object, so that the front finds an operation's
// handler by its name: an operation that no handler declares, or that two
// declare, does not compile.
struct Handlers : FeaturesHandler,
                  ScanHandler,
                  ScheduledScanHandler,
                  QuarantineHandler,
                  ReportHandler,
                  DetectionHandler,
                  ExclusionHandler,
                  UpdateHandler {
  explicit Handlers(const HandlerDeps& deps)
      : FeaturesHandler(deps),
        ScanHandler(deps),
        ScheduledScanHandler(deps, &ScanHandler::Manager()),
        QuarantineHandler(deps),
        ReportHandler(deps),
        DetectionHandler(deps),
        ExclusionHandler(deps),
        UpdateHandler(deps) {}
};

// Whether the handlers write an operation's entry line before its
// permission check (a `<name>Entry` of theirs).
#define TAVRO_AGENT_ENTRY_CONCEPT(name, Req, Resp)                                                        \
  template <typename H>                                                                                  \
  concept HasEntry##name = requires(const H& h, const services::RequestContext& c, const services::Req& r) { \
    h.name##Entry(c, r);                                                                                 \
  };
TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_ENTRY_CONCEPT, TAVRO_AGENT_ENTRY_CONCEPT)
#undef TAVRO_AGENT_ENTRY_CONCEPT

class TavroAgent final : public services::TavroAgentServer {
 public:
  TavroAgent(const HandlerDeps& deps, PermissionGate::Resolver resolve)
      : gate_(std::move(resolve), deps.logger), handlers_(deps) {}
  // Callers' permissions come from the container's access control.
  explicit TavroAgent(const HandlerDeps& deps)
      : gate_(deps.container != nullptr ? deps.container->Acl() : nullptr, deps.logger), handlers_(deps) {}

#define TAVRO_AGENT_FRONT_UNARY(name, Req, Resp)                                              \
  base::Error name(const services::RequestContext& ctx, const services::Req& request,         \
                   services::Resp* response) override {                                        \
    LogEntry([&](const auto& h) {                                                              \
      if constexpr (HasEntry##name<std::remove_cvref_t<decltype(h)>>) h.name##Entry(ctx, request); \
    });                                                                                        \
    TAVRO_RETURN_IF_ERROR(gate_.Check(#name, ctx, ScheduledScan(request)));                    \
    return handlers_.name(ctx, request, response);                                             \
  }
#define TAVRO_AGENT_FRONT_STREAM(name, Req, Resp)                                             \
  base::Error name(const services::Req& request, services::TavroAgent_##name##Server& stream) \
      override {                                                                               \
    LogEntry([&](const auto& h) {                                                              \
      if constexpr (HasEntry##name<std::remove_cvref_t<decltype(h)>>) {                        \
        h.name##Entry(stream.Context(), request);                                              \
      }                                                                                        \
    });                                                                                        \
    TAVRO_RETURN_IF_ERROR(gate_.Check(#name, stream.Context(), ScheduledScan(request)));       \
    return handlers_.name(request, stream);                                                    \
  }
  TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_FRONT_UNARY, TAVRO_AGENT_FRONT_STREAM)
#undef TAVRO_AGENT_FRONT_UNARY
#undef TAVRO_AGENT_FRONT_STREAM

 private:
  // Runs `log` on the handlers; a generic lambda, so that an operation
  // without an entry line of its own compiles to nothing.
  template <typename Log>
  void LogEntry(Log&& log) const {
    log(handlers_);
  }
  // Whether a call names a scan the scheduler started: only operations on a
  // Scan can, and the scan manager knows.
  bool ScheduledScan(const services::Scan& scan) const { return handlers_.IsScheduledScan(scan); }
  template <typename Request>
  bool ScheduledScan(const Request&) const {
    return false;
  }

  PermissionGate gate_;
  Handlers handlers_;
};

}  // namespace tavro::agent
