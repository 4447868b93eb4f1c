/*
 * Keeps the cloud client's configuration and synchronisation marks in memory and writes them
 * through to storage. Construction lays the stored record over the given configuration and then
 * bounds the durations. Readers copy under the shared lock; mutators take the exclusive lock,
 * change state_ and end in SaveLocked, which writes at once or, while a SaveBatch lives, marks the
 * change as unsaved. A new policy is also announced to the activity broadcaster once the lock is
 * free.
 */
#include "tavro/cloud/agent_state.h"

#include <mutex>

#include "base/duration.h"
#include "tavro/services/schema/schema.h"
#include "tavro/storage/storage.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/map_model.h"

namespace tavro::cloud {

namespace {

// One rule for the time-out and intervals that the calls and the loop use,
// wherever they came from (tcloud.toml, the record, a policy): zero or
// negative keeps the one in use, every other value is saturated. So no
// zero time-out fails every call, and nothing stored can overflow a timer.
void BoundDuration(const char* name, std::chrono::nanoseconds* d, std::chrono::nanoseconds in_use,
                   const log::Logger& logger) {
  // A configured 0 with 120 s in use gives 120 s and a warning; INT64_MAX nanoseconds is cut to
  // the longest duration without one.
  const base::DurationChoice c = base::ChooseDuration(*d, in_use);
  if (c.kept) {
    logger.Warn(base::kNotPositiveKept,
                {{"interval", name},
                 {"configured", std::chrono::duration<double>(*d).count()},
                 {"seconds", std::chrono::duration<double>(c.value).count()}});
  }
  *d = c.value;
}

void BoundRuntime(cloud::RuntimeConfig* r, const cloud::RuntimeConfig& in_use, const log::Logger& logger) {
  BoundDuration("heartbeat", &r->heartbeat, in_use.heartbeat, logger);
  BoundDuration("event_sync", &r->even_sync_timer, in_use.even_sync_timer, logger);
}

}  // namespace

// For example 1705032704 gives "65a0bc00". The cast is there because %llx takes an unsigned
// argument.
std::string HeartbeatMark(int64_t unix_seconds) { return base::Sprintf("%llx", static_cast<unsigned long long>(unix_seconds)); }

AgentState::AgentState(Config config, services::CoreServices& core, log::Logger logger, DeviceIdentityCache* device,
                       base::Clock* clock)
    : storage_(core.Storage()),
      bcast_(core.Activity()),
      logger_(std::move(logger)),
      device_(device),
      clock_(clock ? clock : &base::Clock::System()) {
  state_.config = std::move(config);
  if (storage_) {
    base::Result<bool> found = storage_->GetJson(storage::StoreType::kSvccfg, kStateKey, [this](const nlohmann::json& j) {
      // The record alone, apart from the file and the command line.
      StateData stored;
      (void)DecodeStateRecord(j, &stored);
      // Taken from the record by itself, because once it is merged into state_ a policy UUID from
      // the file could not be told from a stored one.
      held_policy_ = stored.config && stored.config->runtime && !stored.config->runtime->policy_uuid.empty();
      // Decoding over state_ lets stored members win while members the record lacks keep the
      // configuration's value. Its error is the one reported through `found`; the first decode's
      // is dropped as a duplicate.
      return DecodeStateRecord(j, &state_);
    });
    if (!found.ok()) logger_.Error("failed to load agent state", {found.error()});
  }
  if (state_.config && state_.config->gateway) {
    // Runs after the merge, so one pass covers both the configuration and the record. Nothing is
    // in use yet, hence the built-in value as the fallback.
    BoundDuration("connect_timeout", &state_.config->gateway->timeout, DefaultConfig().gateway->timeout, logger_);
  }
  if (state_.config && state_.config->runtime) BoundRuntime(&*state_.config->runtime, *DefaultConfig().runtime, logger_);
}

// An agent section that a registration removed reads as the built-in identity here; Managed looks
// at the section itself.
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

// Takes no lock of its own: IsConfigured does, and one thread must not lock a std::shared_mutex
// twice.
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

// Both refusals return before anything is changed or saved.
base::Error AgentState::SetAgentIdentity(const std::optional<cloud::AgentIdentity>& identity) {
  if (!identity) return ErrInvalidArguments();
  std::unique_lock lock(lock_);
  if (!state_.config) return ErrInvalidState();
  state_.config->agent = *identity;
  SaveLocked();
  return {};
}

// Locks for itself, so it must not be called with lock_ held. The map is created on the first
// mark.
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
  // The magic number lives in the runtime section, so one must exist before the next line writes
  // to it.
  if (!state_.config->runtime) state_.config->runtime = DefaultConfig().runtime;
  state_.config->runtime->magic_number = response.magicnumber();
  SaveLocked();
}

void AgentState::OnPolicy(const cloud::RuntimeConfig& runtime) {
  {
    std::unique_lock lock(lock_);
    if (!state_.config) state_.config.emplace();
    cloud::RuntimeConfig bounded = runtime;
    // The fallback is the section in use: a policy with a zero heartbeat while 300 s is running
    // keeps 300 s. The built-in section serves when there is none.
    BoundRuntime(&bounded, state_.config->runtime.value_or(*DefaultConfig().runtime), logger_);
    // Replaces the whole section, magic number included, so a caller that wants to keep other
    // members starts from a copy of RuntimeConfig().
    state_.config->runtime = bounded;
    SaveLocked();
  }
  // Announced after the lock is released: delivery waits for every
  // listener, and the activity monitor reads this state for each event.
  if (!bcast_) return;
  // The event says that the permissions changed, not what they became; a listener reads the new
  // values from this state, which already holds them.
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

// Goes through SaveLocked, so inside a live SaveBatch the write waits for the batch's end or a
// Flush.
void AgentState::Close() {
  std::unique_lock lock(lock_);
  SaveLocked();
}

base::Result<std::shared_ptr<const DeviceIdentity>> AgentState::Device() {
  return device_ ? device_->Get() : NewDeviceIdentity();
}

// One lock covers the whole copy, so its sections belong together, which separate accessor calls
// cannot promise.
StateData AgentState::Snapshot() const {
  std::shared_lock lock(lock_);
  return state_;
}

AgentState::SaveBatch::SaveBatch(AgentState& state) : state_(state) {
  std::unique_lock lock(state_.lock_);
  ++state_.batches_;
}

// Batches nest by count: with two alive, the first to end takes the count from 2 to 1 and writes
// nothing, the second reaches 0 and saves. Without a pending change there is no write. The state
// must outlive its batches.
AgentState::SaveBatch::~SaveBatch() {
  std::unique_lock lock(state_.lock_);
  if (--state_.batches_ == 0 && state_.unsaved_) state_.SaveLocked();
}

void AgentState::Flush() {
  std::unique_lock lock(lock_);
  if (!unsaved_) return;
  const int batches = batches_;
  // SaveLocked defers while the count is above zero, so the count is set aside for one write and
  // then restored. The exclusive lock keeps other threads from seeing the zero.
  batches_ = 0;
  SaveLocked();
  batches_ = batches;
}

// The caller holds lock_ exclusively, as this changes unsaved_ and encodes state_. A failed write
// is not repeated here, but each save encodes the whole state, so the next one carries the change
// too.
void AgentState::SaveLocked() {
  if (batches_ > 0) {
    unsaved_ = true;
    return;
  }
  unsaved_ = false;
  if (!storage_) return;
  base::Error err = storage_->SaveJson(storage::StoreType::kSvccfg, kStateKey,
                                       [this](base::JsonWriter& w) { EncodeStateRecord(state_, w); });
  if (err) logger_.Error("failed to save state", {err});
}

}  // namespace tavro::cloud
