/*
 * Opens the channel to the gateway and sends the agent's requests over it. The public request
 * methods all go through Call, which sets a deadline, records its context in in_flight_, runs the
 * blocking stub call without holding mu_ and removes the context again. Close takes the same mutex
 * to set closed_ and cancel the recorded contexts, so a call either sees the flag or is in the set
 * when Close walks it. The address helpers serve DialGateway's decision to warn about plaintext.
 */
#include "tavro/cloud/gateway_client.h"

#include <arpa/inet.h>

#include "base/duration.h"
#include "base/file.h"

namespace tavro::cloud {
namespace {

// The spellings are those of gRPC's Go library, not of the C++ enumerators: CANCELLED becomes
// "Canceled" with one l. A number outside the enumeration reads as "Unknown".
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK: return "OK";
    case grpc::CANCELLED: return "Canceled";
    case grpc::UNKNOWN: return "Unknown";
    case grpc::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::NOT_FOUND: return "NotFound";
    case grpc::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::ABORTED: return "Aborted";
    case grpc::OUT_OF_RANGE: return "OutOfRange";
    case grpc::UNIMPLEMENTED: return "Unimplemented";
    case grpc::INTERNAL: return "Internal";
    case grpc::UNAVAILABLE: return "Unavailable";
    case grpc::DATA_LOSS: return "DataLoss";
    case grpc::UNAUTHENTICATED: return "Unauthenticated";
    default: return "Unknown";
  }
}

}  // namespace

// Splits on text alone and does not validate the address. "gw:443" gives "gw"; "::1" has its first
// colon at 0 and its last at 1, so it counts as a bare IPv6 address and comes back whole, as does
// a "[" with no closing bracket.
std::string HostOf(const std::string& address) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    return close == std::string::npos ? address : address.substr(1, close - 1);
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return address;  // bare IPv6 or no port
  return address.substr(0, colon);
}

// Looks only at the literal text and resolves no names, so a host name that maps to a loopback
// address still returns false.
bool IsLoopbackHost(const std::string& host) {
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Creating a channel does not connect it, so an unreachable gateway shows up in the first call's
// status and not as an error here.
base::Result<std::shared_ptr<grpc::Channel>> DialGateway(const GatewayConfig& gateway, const log::Logger& logger) {
  if (!gateway.ssl) {
    if (!IsLoopbackHost(HostOf(gateway.url))) {
      logger.Warn("gateway connection is not encrypted: its orders and this agent's reports can be read and "
                  "forged on the network",
                  {{"gateway", gateway.url}});
    }
    return grpc::CreateChannel(gateway.url, grpc::InsecureChannelCredentials());
  }
  grpc::SslCredentialsOptions tls;
  if (!gateway.ca_file.empty()) {
    base::Result<std::string> roots = base::ReadFile(gateway.ca_file);
    if (!roots.ok()) return roots.error();
    // gRPC falls back to its default roots when pem_root_certs is empty, so an empty file must
    // fail here or the configured restriction would silently vanish.
    if (roots->empty()) return base::Errorf("gateway ca_file %s holds no certificate", gateway.ca_file.c_str());
    tls.pem_root_certs = *roots;
  }
  // The library checks the chain and the certificate's name against the
  // target's host.
  return grpc::CreateChannel(gateway.url, grpc::SslCredentials(tls));
}

base::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return base::Errorf("rpc error: code = %s desc = %s", CodeName(status.error_code()), status.error_message().c_str());
}

GatewayClient::GatewayClient(std::shared_ptr<gw::AgentService::StubInterface> stub, Timeout timeout)
    : stub_(std::move(stub)), timeout_(std::move(timeout)) {}

// The context lives on this stack frame while in_flight_ holds its address, so once inserted it
// must be erased before returning. After Close, `fn` is not run and the response stays untouched.
template <typename Fn>
grpc::Status GatewayClient::Call(std::chrono::nanoseconds deadline, Fn&& fn, const base::Context* cancel) {
  grpc::ClientContext ctx;
  // A time-out past any sensible bound cannot overflow the clock.
  deadline = std::min<std::chrono::nanoseconds>(base::SaturatedDuration(deadline), std::chrono::hours(24 * 365));
  // A deadline in the past (a zero time-out) fails the call at once.
  ctx.set_deadline(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(deadline));
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return grpc::Status(grpc::CANCELLED, "gateway client closed");
    in_flight_.insert(&ctx);
  }
  grpc::Status status;
  {
    // The hook's callback refers to ctx, so the inner scope ends the hook while ctx still exists.
    base::CancelHook hook(cancel, [&ctx] { ctx.TryCancel(); });
    status = fn(&ctx);
  }
  // Close dereferences the stored pointers under this mutex; erasing under it keeps Close from
  // cancelling a context that has already been destroyed.
  std::lock_guard<std::mutex> lock(mu_);
  in_flight_.erase(&ctx);
  return status;
}

grpc::Status GatewayClient::Register(const gw::RegisterRequest& req, gw::RegisterResponse* resp) {
  return Call(timeout_(), [&](grpc::ClientContext* ctx) { return stub_->Register(ctx, req, resp); });
}

grpc::Status GatewayClient::Heartbeat(const gw::HeartbeatRequest& req, gw::HeartbeatResponse* resp) {
  return Call(timeout_(), [&](grpc::ClientContext* ctx) { return stub_->Heartbeat(ctx, req, resp); });
}

// A gateway time-out of 30 s gives this upload 120 s. The multiplication saturates, so a huge
// time-out cannot wrap round to a short or negative deadline. The empty reply is needed by the
// stub's signature and dropped.
grpc::Status GatewayClient::SendApEvent(const gw::ActiveProtectionThreat& req) {
  google::protobuf::Empty out;
  return Call(base::SaturatingMul(timeout_(), kUploadDeadlineFactor),
              [&](grpc::ClientContext* ctx) { return stub_->SendApEvent(ctx, req, &out); });
}

grpc::Status GatewayClient::SendScanResult(const gw::ScanResult& req) {
  google::protobuf::Empty out;
  return Call(base::SaturatingMul(timeout_(), kUploadDeadlineFactor),
              [&](grpc::ClientContext* ctx) { return stub_->SendScanResult(ctx, req, &out); });
}

grpc::Status GatewayClient::SendAgentEvent(const gw::AgentEvent& req, const base::Context* cancel) {
  google::protobuf::Empty out;
  return Call(base::SaturatingMul(timeout_(), kUploadDeadlineFactor),
              [&](grpc::ClientContext* ctx) { return stub_->SendAgentEvent(ctx, req, &out); }, cancel);
}

// TryCancel only requests cancellation, so this returns without waiting. The cancelled calls
// return on their own threads and remove themselves from in_flight_ once the lock is free.
void GatewayClient::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (grpc::ClientContext* ctx : in_flight_) ctx->TryCancel();
}

}  // namespace tavro::cloud
