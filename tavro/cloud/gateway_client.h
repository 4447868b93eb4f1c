// The cloud client's side of the gateway connection: the channel with its
// credentials, and the calls made through it. Every call carries a
// deadline: registrations and heartbeats the gateway time-out, uploads
// kUploadDeadlineFactor times it (an upload carries more and the gateway
// may store it before answering). Close cancels the calls in flight and
// fails later ones at once, so a stopping agent never waits on a gateway.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/cloud/config.h"
#include "tavro/cloud/gateway.h"

namespace tavro::cloud {

inline constexpr int kUploadDeadlineFactor = 4;

// The channel to `gateway.url`: plaintext, or TLS verifying the chain
// against `gateway.ca_file` (the system's roots when empty) and the name
// against the address's host. A plaintext gateway outside loopback is
// logged as a warning. Fails when the roots cannot be read.
base::Result<std::shared_ptr<grpc::Channel>> DialGateway(const GatewayConfig& gateway, const log::Logger& logger);

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool IsLoopbackHost(const std::string& host);
// The host part of "host:port" ("[::1]:80" -> "::1").
std::string HostOf(const std::string& address);

// "rpc error: code = Unavailable desc = ..." for a failed status.
base::Error StatusError(const grpc::Status& status);

class GatewayClient {
 public:
  using Timeout = std::function<std::chrono::nanoseconds()>;
  // `timeout` gives the gateway time-out at each call (it may change).
  GatewayClient(std::shared_ptr<gw::AgentService::StubInterface> stub, Timeout timeout);

  grpc::Status Register(const gw::RegisterRequest& req, gw::RegisterResponse* resp);
  grpc::Status Heartbeat(const gw::HeartbeatRequest& req, gw::HeartbeatResponse* resp);
  grpc::Status SendApEvent(const gw::ActiveProtectionThreat& req);
  grpc::Status SendScanResult(const gw::ScanResult& req);
  // `cancel` (may be null) ends the call when cancelled: a monitor that
  // stops does not wait for the gateway.
  grpc::Status SendAgentEvent(const gw::AgentEvent& req, const base::Context* cancel = nullptr);

  // Cancels the calls in flight; later calls fail with CANCELLED.
  void Close();

 private:
  template <typename Fn>
  grpc::Status Call(std::chrono::nanoseconds deadline, Fn&& fn, const base::Context* cancel = nullptr);

  std::shared_ptr<gw::AgentService::StubInterface> stub_;
  Timeout timeout_;
  std::mutex mu_;
  bool closed_ = false;
  std::set<grpc::ClientContext*> in_flight_;
};

}  // namespace tavro::cloud
