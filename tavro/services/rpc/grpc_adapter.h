// Serves a TavroAgentServer over gRPC: derives from the generated service
// and translates each call, adding nothing of its own.
//
// - The request arrives decoded by gRPC (an empty body is a zero message);
//   a request that cannot be decoded never reaches the implementation.
// - The caller's identity comes only from the TLS handshake: the subject
//   common name of a verified client certificate, else "*".
// - Each call gets a cancellation context that ends when the call ends (the
//   client cancels or goes away, the server stops); a watcher thread polls
//   the calls in flight, so that an operation that waits without sending,
//   such as MonitorActivity, notices: a new call within kCancelPoll, a call
//   that has gone on for long within kCancelPollMax. With no call in flight
//   the watcher sleeps.
// - An error of the implementation becomes status UNKNOWN with exactly the
//   error's text (RESOURCE_EXHAUSTED when it wraps ErrResourceExhausted());
//   success is OK.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/schema/tavro.grpc.pb.h"

namespace tavro::services {

// How soon the watcher looks at a new call, and how long it waits at most
// between two looks at calls in flight (each look that finds every call
// still going doubles the wait).
inline constexpr std::chrono::milliseconds kCancelPoll{20};
inline constexpr std::chrono::milliseconds kCancelPollMax{1000};

// The caller's identity from a call's TLS information: the subject common
// name of the verified client certificate as it stands ("" when the
// certificate has none), "*" when the connection is not TLS or the client
// presented no certificate.
std::string CallerIdentity(const grpc::ServerContextBase& ctx);

// A gRPC status for an implementation's error: OK for nil, RESOURCE_EXHAUSTED
// for one that wraps ErrResourceExhausted(), else UNKNOWN; the error's text
// unchanged.
grpc::Status ToStatus(const base::Error& err);

class GrpcAdapter final : public ::services::TavroAgent::Service {
 public:
  // `impl` is not owned and must outlive the adapter.
  explicit GrpcAdapter(TavroAgentServer* impl);
  // Stops the watcher. The server serving this adapter must be shut down
  // first.
  ~GrpcAdapter() override;

  GrpcAdapter(const GrpcAdapter&) = delete;
  GrpcAdapter& operator=(const GrpcAdapter&) = delete;

#define TAVRO_AGENT_ADAPT_UNARY(name, Req, Resp) \
  grpc::Status name(grpc::ServerContext* sc, const Req* request, Resp* response) override;
#define TAVRO_AGENT_ADAPT_STREAM(name, Req, Resp)                \
  grpc::Status name(grpc::ServerContext* sc, const Req* request, \
                    grpc::ServerWriter<Resp>* writer) override;
  TAVRO_AGENT_OPERATIONS(TAVRO_AGENT_ADAPT_UNARY, TAVRO_AGENT_ADAPT_STREAM)
#undef TAVRO_AGENT_ADAPT_UNARY
#undef TAVRO_AGENT_ADAPT_STREAM

 private:
  class Watcher;
  class Call;

  TavroAgentServer* const impl_;
  std::unique_ptr<Watcher> watcher_;
};

// Registers the service on a server being built, with `impl` serving every
// call. The returned adapter must outlive the built server.
std::unique_ptr<GrpcAdapter> RegisterTavroAgentServer(grpc::ServerBuilder& builder,
                                                      TavroAgentServer* impl);

}  // namespace tavro::services
