#include "tavro/cloud/agent.h"

#include "base/duration.h"
#include "core/log/service.h"
#include "core/platform/machine.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/map_model.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/plugins/ap_reset.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings_manager.h"
#include "tavro/storage/storage.h"

namespace tavro::cloud {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// An interval from the runtime section: a value that cannot drive a timer
// keeps the one in use, and any other is saturated (base/duration.h)
// before a timer adds it.
class Interval {
 public:
  Interval(const char* name, std::chrono::nanoseconds configured, std::chrono::nanoseconds built_in,
           const log::Logger& logger)
      : name_(name), configured_(configured), in_use_(base::ChooseDuration(configured, built_in).value) {
    if (configured <= std::chrono::nanoseconds(0)) Warn(logger, configured);
  }
  // True when the interval in use changed.
  bool Update(std::chrono::nanoseconds configured, const char* changed_message, const log::Logger& logger) {
    if (configured == configured_) return false;
    configured_ = configured;
    const base::DurationChoice c = base::ChooseDuration(configured, in_use_);
    if (c.kept) {
      Warn(logger, configured);
      return false;
    }
    if (c.value == in_use_) return false;
    in_use_ = c.value;
    logger.Debug(changed_message, {{"seconds", Seconds(in_use_)}});
    return true;
  }
  std::chrono::nanoseconds in_use() const { return in_use_; }

 private:
  void Warn(const log::Logger& logger, std::chrono::nanoseconds configured) const {
    logger.Warn(base::kNotPositiveKept,
                {{"interval", name_}, {"configured", Seconds(configured)}, {"seconds", Seconds(in_use_)}});
  }
  const char* name_;
  std::chrono::nanoseconds configured_;
  std::chrono::nanoseconds in_use_;
};

}  // namespace

base::Result<std::unique_ptr<Agent>> Agent::New(const Config& config, services::CoreServices& core,
                                                AgentOptions options) {
  TAVRO_RETURN_IF_ERROR(InitGatewayPackage());
  // 1. The "tcloud" logger.
  log::Logger logger;
  if (options.logger) {
    logger = *options.logger;
  } else {
    if (core.Log() == nullptr) return base::Error::New("no log service");
    base::Result<log::Logger> found = core.Log()->ServiceLogger("tcloud");
    if (!found.ok()) return found.error();
    logger = *found;
  }
  std::unique_ptr<Agent> a(new Agent(core, std::move(options), logger));
  // 2-3. The connection, from the configuration as loaded, before the
  //      stored state is read.
  GatewayConfig gateway = config.gateway.value_or(*DefaultConfig().gateway);
  base::Result<std::shared_ptr<grpc::Channel>> channel = DialGateway(gateway, logger);
  if (!channel.ok()) return channel.error();
  a->channel_ = *channel;
  a->client_ = std::make_unique<GatewayClient>(
      std::shared_ptr<gw::AgentService::StubInterface>(gw::AgentService::NewStub(a->channel_)),
      [agent = a.get()] { return agent->state_->GatewayTimeout(); });
  // 4. The state, read over the configuration.
  a->state_ = std::make_unique<AgentState>(config, core, logger, a->options_.device, a->options_.clock);
  // 7. First-run permissions.
  a->FirstRunPermissions();
  return a;
}

Agent::Agent(services::CoreServices& core, AgentOptions options, log::Logger logger)
    : core_(core), options_(std::move(options)), logger_(std::move(logger)) {
  if (!options_.hardware_id) options_.hardware_id = [] { return platform::MachineSerialNumber(); };
}

Agent::~Agent() { (void)Close(); }

void Agent::FirstRunPermissions() {
  services::AclService* acl = core_.Acl();
  if (acl == nullptr) return;
  const services::RequestContext anyone;  // "*": a local caller without a certificate
  if (!acl->FromContext(anyone).Permissions().empty() || state_->Managed() != ManagedStatus::kUnregistered) return;
  // Losing the agent UUID (a 16 from the gateway) must not undo a policy
  // that left "*" nothing: only a machine that never held one is granted.
  if (state_->HeldPolicy() || PermissionsEverSet()) return;
  // Everything but application updates, until the gateway sends a policy.
  acl->SetPermissions(anyone, services::PermissionsAll());
  acl->Revoke(anyone, services::AppManageUpdates);
  if (core_.Settings() == nullptr) return;
  if (base::Error err = core_.Settings()->SyncPermissions(acl->FromContext(anyone))) {
    logger_.Error("failed to sync permissions", {err});
  }
}

bool Agent::PermissionsEverSet() const {
  storage::Storage* store = core_.Storage();
  if (store == nullptr) return false;
  // The access-control record is written by every change of permissions.
  base::Result<bool> found = store->GetJson(storage::StoreType::kSvccfg, services::kAclRecordKey,
                                            [](const nlohmann::json&) { return base::Error(); });
  // A record that cannot be read was written once: no grant.
  return !found.ok() || *found;
}

base::Error Agent::Start(ReadinessProbe ready) {
  logger_.Info("starting cloud agent");
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || closed_) return {};
  started_ = true;
  loop_ = std::thread([this, ready = std::move(ready)] { Loop(ready); });
  return {};
}

void Agent::Heartbeat(const base::Context& stop) {
  // Before the lock: the hook runs at once on a cancelled context.
  base::CancelHook hook(&stop, [this] {
    std::lock_guard<std::mutex> l(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) return;
  uint64_t wanted = requests_taken_ + 1;
  request_pending_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || requests_taken_ >= wanted || stop.Cancelled(); });
}

base::Error Agent::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return {};
    closed_ = true;
    cv_.notify_all();
  }
  closing_.Cancel();  // a work list in progress stops before its next item
  logger_.Info("closing cloud agent");
  // Calls in flight end now, so the loop finishes its step quickly.
  if (client_) client_->Close();
  if (loop_.joinable()) loop_.join();
  options_.work.Close();
  if (state_) state_->Close();
  return {};
}

Agent::Wake Agent::WaitFor(Clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [&] { return closed_ || request_pending_; });
  if (closed_) return Wake::kClosed;
  if (request_pending_) {
    request_pending_ = false;
    ++requests_taken_;
    cv_.notify_all();
    return Wake::kRequest;
  }
  return Wake::kTimeout;
}

void Agent::Loop(ReadinessProbe ready) {
  logger_.Info("waiting for initialization to complete");
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_for(lock, options_.readiness_poll, [&] { return closed_; })) return;
    }
    if (!ready || ready() == kSupervisorReady) break;
  }
  logger_.Info("initialization complete, starting");
  Step();

  RuntimeConfig built_in = *DefaultConfig().runtime;
  RuntimeConfig rt = state_->RuntimeConfig();
  Interval heartbeat("heartbeat", rt.heartbeat, built_in.heartbeat, logger_);
  Interval event_sync("event_sync", rt.even_sync_timer, built_in.even_sync_timer, logger_);
  Clock::time_point next_hb = Clock::now() + heartbeat.in_use();
  Clock::time_point next_es = Clock::now() + event_sync.in_use();
  logger_.Debug("init timers", {{"heartbeat", Seconds(heartbeat.in_use())}, {"event_sync", Seconds(event_sync.in_use())}});

  for (;;) {
    rt = state_->RuntimeConfig();
    // A changed interval counts from now, like a new timer.
    if (heartbeat.Update(rt.heartbeat, "heartbeat interval changed", logger_)) {
      next_hb = Clock::now() + heartbeat.in_use();
    }
    if (event_sync.Update(rt.even_sync_timer, "event sync interval changed", logger_)) {
      next_es = Clock::now() + event_sync.in_use();
    }
    Wake w = WaitFor(std::min(next_hb, next_es));
    if (w == Wake::kClosed) return;
    if (w == Wake::kRequest) {
      Step();  // the timers keep their rhythm
      continue;
    }
    Clock::time_point now = Clock::now();
    // Both when both are due: a step longer than the heartbeat interval
    // would otherwise keep the event synchronisation from ever running.
    const bool hb_due = now >= next_hb, es_due = now >= next_es;
    if (hb_due) {
      // A tick missed during a long step is given once, like a ticker.
      next_hb = std::max(next_hb + heartbeat.in_use(), now);
      Step();
    }
    if (es_due) {
      next_es = std::max(next_es + event_sync.in_use(), now);
      DoEventSync();
    }
  }
}

void Agent::Step() {
  bool registered = state_->Managed() == ManagedStatus::kRegistered;
  if (registered && state_->IsConfigured()) {
    (void)DoHeartbeat();
    return;
  }
  if (DoRegister()) return;
  (void)DoHeartbeat();  // logs its own failures
}

base::Error Agent::DoRegister() {
  logger_.Info("registering");
  state_->OnHeartbeat();
  base::Result<std::shared_ptr<const DeviceIdentity>> device = state_->Device();
  if (!device.ok()) {
    logger_.Error("failed to get device identity", {device.error()});
    return device.error();
  }
  gw::RegisterRequest req;
  *req.mutable_agentidentity() = ToMessage(state_->AgentIdentity());
  *req.mutable_deviceidentity() = ToMessage(**device);
  req.set_devicehwid(options_.hardware_id());
  req.set_policyuuid(state_->RuntimeConfig().policy_uuid);
  gw::RegisterResponse resp;
  grpc::Status st = client_->Register(req, &resp);
  if (!st.ok()) {
    base::Error err = StatusError(st);
    logger_.Error("failed to register", {err});
    if (st.error_code() == grpc::UNAUTHENTICATED) HandleUnauthorized();
    return err;
  }
  state_->OnRegister(resp);
  cloud::AgentIdentity now = state_->AgentIdentity();
  logger_.Info("registered", {{"agent", now.agent_uuid}, {"site", now.site_uuid}, {"tenant", now.tenant_uuid}});
  if (core_.Settings() != nullptr) {
    if (base::Error err = services::ApResetState(services::RequestContext::Local(), core_, logger_)) {
      logger_.Error("failed to reset ap state", {err});
    }
  }
  RunWorkList(options_.work, resp.work(), logger_, *client_, *state_, core_, closing_);
  return {};
}

base::Error Agent::DoHeartbeat() {
  logger_.Info("heartbeat");
  state_->OnHeartbeat();
  base::Result<gw::HeartbeatRequest> req = MakeHeartbeatRequest(*state_, core_, state_->Status());
  if (!req.ok()) {
    logger_.Error("failed to get device identity", {req.error()});
    return req.error();
  }
  gw::HeartbeatResponse resp;
  grpc::Status st = client_->Heartbeat(*req, &resp);
  if (!st.ok()) {
    base::Error err = StatusError(st);
    logger_.Error("heartbeat failed", {err});
    if (st.error_code() == grpc::UNAUTHENTICATED) {
      HandleUnauthorized();
      logger_.Warn("re-registering");
      return DoRegister();
    }
    return err;
  }
  RunWorkList(options_.work, resp.workitems(), logger_, *client_, *state_, core_, closing_);
  return {};
}

void Agent::HandleUnauthorized() {
  cloud::AgentIdentity identity = state_->AgentIdentity();
  identity.agent_uuid.clear();
  if (base::Error err = state_->SetAgentIdentity(identity)) logger_.Error("failed to forget agent id", {err});
}

void Agent::DoEventSync() {
  for (const auto& [type, factory] : options_.event_sync) {
    std::string name = SyncTypeText(type);
    base::Result<std::unique_ptr<Work>> work = factory(logger_);
    if (!work.ok()) {
      logger_.Error(name + " create failed", {work.error()});
      continue;
    }
    logger_.Debug(name + " starting");
    if (base::Error err = (*work)->Execute(*client_, *state_, core_)) logger_.Error(name + " failed", {err});
  }
}

}  // namespace tavro::cloud
