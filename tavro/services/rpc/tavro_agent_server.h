// The operations of the local service services.TavroAgent, as the agent
// implements them.
//
// The interface is independent of gRPC: a unary operation gets the call's
// RequestContext and the request and fills the response; a streaming
// operation gets the request and a stream object of its own type, whose
// Context() says who calls and when the call ends and whose Send() hands
// over one response. The RPC adapter (grpc_adapter.h) serves network calls
// with it; the task scheduler, the supervisor and the cloud client call the
// implementation directly with stream objects of their own
// (in_process_streams.h).
//
// An error returned by an operation reaches a network client as status
// UNKNOWN carrying exactly the error's text; one that wraps
// ErrResourceExhausted() as RESOURCE_EXHAUSTED.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/schema/schema.h"

namespace tavro::services {

// Every operation of the service in declared order (the order of the schema
// descriptor): UNARY(name, request, response) or STREAM(name, request,
// response). Used to declare the interface, the adapter and the placeholder
// from one list, so that no operation can be left out of one of them.
#define TAVRO_AGENT_OPERATIONS(UNARY, STREAM)                                  \
  UNARY(GetFeatures, Empty, Features)                                          \
  UNARY(ToggleFeature, FeatureState, Empty)                                    \
  UNARY(GetGeneralOptions, Empty, GeneralOptions)                              \
  UNARY(SetGeneralOptions, GeneralOptions, Empty)                              \
  UNARY(GetThreatDefStatus, Empty, ThreatDefStatus)                            \
  UNARY(ScanCreate, ScanCreateRequest, Scan)                                   \
  STREAM(ScanStart, Scan, ScanEvent)                                           \
  UNARY(ScanPause, Scan, Empty)                                                \
  STREAM(ScanResume, Scan, ScanEvent)                                          \
  UNARY(ScanStop, Scan, Empty)                                                 \
  STREAM(ScanHistory, Empty, ScanReport)                                       \
  UNARY(ScanReportSummary, Scan, ScanSummary)                                  \
  STREAM(ScanReportThreats, Scan, ScanEvent)                                   \
  UNARY(RemoveScanReport, ScanReportRemoveRequest, ScanReportRemoveResponse)   \
  UNARY(ScanReportRemediate, ScanRemediationRequest, ScanRemediationResponse)  \
  UNARY(GetExcludedPaths, Empty, ExcludedPaths)                                \
  UNARY(AddExcludedPaths, ExcludedPaths, Empty)                                \
  UNARY(RemoveExcludedPaths, ExcludedPaths, Empty)                             \
  STREAM(ListQuarantine, Empty, QuarantineEntry)                               \
  UNARY(UpdateQuarantine, QuarantineUpdateRequest, QuarantineUpdateResponse)   \
  UNARY(SetScheduledScansOptions, ScheduledScansOptions, Empty)                \
  UNARY(GetScheduledScansOptions, Empty, ScheduledScansOptions)                \
  UNARY(ScheduleScan, ScheduledScan, Empty)                                    \
  STREAM(ListScheduledScans, Empty, ScheduledScan)                             \
  UNARY(RemoveScheduledScan, ScheduledScanId, Empty)                           \
  UNARY(GetScheduledScanInfo, Empty, ScheduledScanInfo)                        \
  STREAM(MonitorActivity, Empty, ActivityEvent)                                \
  UNARY(SetApOptions, ApOptions, Empty)                                        \
  UNARY(GetApOptions, Empty, ApOptions)                                        \
  STREAM(ApHistory, Empty, ApEvent)                                            \
  STREAM(ApPendingRemediation, Empty, ApEvent)                                 \
  UNARY(ApRemediate, ApRemediationRequest, ApRemediationResponse)              \
  UNARY(GetPackageUpdates, Empty, PackageUpdatesResponse)                      \
  UNARY(GetPackageUpdate, PackageUpdateInfoRequest, PackageUpdate)             \
  UNARY(HandlePackageUpdate, PackageUpdateRequest, Empty)                      \
  UNARY(GetPermissions, Empty, PermissionsResponse)                            \
  UNARY(UpdateDefinitions, Empty, Empty)

// One operation of the service.
struct MethodInfo {
  std::string_view name;       // "GetFeatures"
  std::string_view full_name;  // "/services.TavroAgent/GetFeatures"
  bool server_streaming;       // the server answers with a stream
};

inline constexpr size_t kTavroAgentMethodCount = 37;

// The 37 operations in declared order.
const std::array<MethodInfo, kTavroAgentMethodCount>& TavroAgentMethods();

// "/services.TavroAgent/" followed by `name`; no check that it exists.
std::string FullMethodName(std::string_view name);

// The stream object of one streaming operation: where its responses go.
template <typename Response>
class ServerStream {
 public:
  using ResponseType = Response;
  virtual ~ServerStream() = default;
  // The context of the call: the caller and the end of the call.
  virtual const RequestContext& Context() const = 0;
  // Hands over one response. An error means the receiver wants no more (the
  // client went away, an in-process consumer is done); the operation stops
  // sending and returns.
  virtual base::Error Send(const Response& msg) = 0;
};

// One stream interface per streaming operation, named after it, so that an
// in-process stream object is made for exactly one operation.
#define TAVRO_AGENT_DECLARE_STREAM(name, Req, Resp) \
  class TavroAgent_##name##Server : public ServerStream<Resp> {};
#define TAVRO_AGENT_SKIP(name, Req, Resp)
TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_SKIP, TAVRO_AGENT_DECLARE_STREAM)
#undef TAVRO_AGENT_DECLARE_STREAM
#undef TAVRO_AGENT_SKIP

// The implementation of the service. It must be safe for concurrent calls:
// the RPC server runs calls on many threads at once.
class TavroAgentServer {
 public:
  virtual ~TavroAgentServer() = default;

#define TAVRO_AGENT_DECLARE_UNARY(name, Req, Resp) \
  virtual base::Error name(const RequestContext& ctx, const Req& request, Resp* response) = 0;
#define TAVRO_AGENT_DECLARE_STREAMING(name, Req, Resp) \
  virtual base::Error name(const Req& request, TavroAgent_##name##Server& stream) = 0;
  TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_DECLARE_UNARY, TAVRO_AGENT_DECLARE_STREAMING)
#undef TAVRO_AGENT_DECLARE_UNARY
#undef TAVRO_AGENT_DECLARE_STREAMING
};

// The error of an operation that the placeholder does not serve; its text
// is "<operation> not implemented", e.g. "GetFeatures not implemented", and
// err.Is(ErrNotImplemented()) holds.
const base::Error& ErrNotImplemented();

// "resource exhausted": wrapped by an operation that refuses a call for a
// limit of the agent (too many streams of one kind).
const base::Error& ErrResourceExhausted();

// ErrNotImplemented() wrapped with `operation`'s name: the answer of an
// operation not filled in yet.
base::Error NotImplemented(const char* operation);

// The implementation served until the agent runtime exists: every operation
// fails with ErrNotImplemented() wrapped with the operation's name; a
// streaming operation sends nothing.
class UnimplementedTavroAgentServer : public TavroAgentServer {
 public:
#define TAVRO_AGENT_OVERRIDE_UNARY(name, Req, Resp) \
  base::Error name(const RequestContext& ctx, const Req& request, Resp* response) override;
#define TAVRO_AGENT_OVERRIDE_STREAMING(name, Req, Resp) \
  base::Error name(const Req& request, TavroAgent_##name##Server& stream) override;
  TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_OVERRIDE_UNARY, TAVRO_AGENT_OVERRIDE_STREAMING)
#undef TAVRO_AGENT_OVERRIDE_UNARY
#undef TAVRO_AGENT_OVERRIDE_STREAMING
};

}  // namespace tavro::services
