#include "tavro/cloud/agent_state.h"

#include <mutex>

#include "tavro/services/schema/schema.h"
#include "tavro/storage/storage.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/map_model.h"

namespace tavro::cloud {

std::string HeartbeatMark(int64_t unix_seconds) { return base::Sprintf("%llx", static_cast<unsigned long long>(unix_seconds)); }

AgentState::AgentState(Config config, services::CoreServices& core, log::Logger logger, DeviceIdentityCache* device,
                       base::Clock* clock)
    : storage_(core.Storage()),
      bcast_(core.Activity()),
      logger_(std::move(logger)),
      device_(device),
      clock_(clock ? clock : &base::Clock::System()) {
  state_.config = std::move(config);
  if (!storage_) return;
  base::Result<bool> found = storage_->GetJson(storage::StoreType::kSvccfg, kStateKey,
                                               [this](const nlohmann::json& j) { return DecodeStateRecord(j, &state_); });
  if (!found.ok()) logger_.Error("failed to load agent state", {found.error()});
}

cloud::AgentIdentity AgentState::AgentIdentity() const {
  std::shared_lock lock(lock_);
  if (state_.config && state_.config->agent) return *state_.config->agent;
  return *DefaultConfig().agent;
}

cloud::RuntimeConfig AgentState::RuntimeConfig() const {
  std::shared_lock lock(lock_);
  if (state_.config && state_.config->runtime) return *state_.config->runtime;
  return *DefaultConfig().runtime;
}

std::chrono::nanoseconds AgentState::GatewayTimeout() const {
  std::shared_lock lock(lock_);
  if (state_.config && state_.config->gateway) return state_.config->gateway->timeout;
  return DefaultConfig().gateway->timeout;
}

bool AgentState::IsConfigured() const {
  std::shared_lock lock(lock_);
  return state_.config && state_.config->runtime && !state_.config->runtime->policy_uuid.empty();
}

gw::AgentStatus AgentState::Status() const { return IsConfigured() ? gw::PROTECTED : gw::INITIALIZING; }

ManagedStatus AgentState::Managed() const {
  std::shared_lock lock(lock_);
  bool known = state_.config && state_.config->agent && !state_.config->agent->agent_uuid.empty();
  return known ? ManagedStatus::kRegistered : ManagedStatus::kUnregistered;
}

std::string AgentState::LastSync(SyncType type) const {
  std::shared_lock lock(lock_);
  if (!state_.last_sync) return "";
  auto it = state_.last_sync->find(static_cast<int>(type));
  return it == state_.last_sync->end() ? "" : it->second;
}

base::Error AgentState::SetAgentIdentity(const std::optional<cloud::AgentIdentity>& identity) {
  if (!identity) return ErrInvalidArguments();
  std::unique_lock lock(lock_);
  if (!state_.config) return ErrInvalidState();
  state_.config->agent = *identity;
  SaveLocked();
  return {};
}

void AgentState::SetLastSync(SyncType type, const std::string& value) {
  std::unique_lock lock(lock_);
  if (!state_.last_sync) state_.last_sync.emplace();
  (*state_.last_sync)[static_cast<int>(type)] = value;
  SaveLocked();
}

void AgentState::OnHeartbeat() { SetLastSync(SyncType::kHeartbeat, HeartbeatMark(clock_->Now().Unix())); }

void AgentState::OnRegister(const gw::RegisterResponse& response) {
  std::unique_lock lock(lock_);
  // A record that stored no configuration must not lose the registration.
  if (!state_.config) state_.config.emplace();
  if (response.has_agentidentity()) {
    state_.config->agent = FromMessage(response.agentidentity());
  } else {
    state_.config->agent.reset();
  }
  if (!state_.config->runtime) state_.config->runtime = DefaultConfig().runtime;
  state_.config->runtime->magic_number = response.magicnumber();
  SaveLocked();
}

void AgentState::OnPolicy(const cloud::RuntimeConfig& runtime) {
  {
    std::unique_lock lock(lock_);
    if (!state_.config) state_.config.emplace();
    state_.config->runtime = runtime;
    SaveLocked();
  }
  // Announced after the lock is released: delivery waits for every
  // listener, and the activity monitor reads this state for each event.
  if (!bcast_) return;
  auto e = std::make_shared<::services::ActivityEvent>();
  e->mutable_observer()->set_kind(::services::ActivityEvent_ObserverKind_ConfigOp);
  e->mutable_observer()->set_id("permissions");
  e->set_action(::services::ActivityEvent_Action_Changed);
  e->set_outcome(::services::ActivityEvent_Outcome_Succeeded);
  e->set_completion(::services::ActivityEvent_Completion_Notify);
  e->mutable_target()->set_kind(::services::ActivityEvent_ObjectKind_Permissions);
  e->mutable_target()->set_id("permissions");
  e->set_at(clock_->Now().Unix());
  (void)bcast_->Submit(std::move(e));
}

void AgentState::Close() {
  std::unique_lock lock(lock_);
  SaveLocked();
}

base::Result<std::shared_ptr<const DeviceIdentity>> AgentState::Device() {
  return device_ ? device_->Get() : NewDeviceIdentity();
}

StateData AgentState::Snapshot() const {
  std::shared_lock lock(lock_);
  return state_;
}

void AgentState::SaveLocked() {
  if (!storage_) return;
  base::Error err = storage_->SaveJson(storage::StoreType::kSvccfg, kStateKey,
                                       [this](base::JsonWriter& w) { EncodeStateRecord(state_, w); });
  if (err) logger_.Error("failed to save state", {err});
}

}  // namespace tavro::cloud
