// cloud.agentState: the one place where the cloud client keeps what must
// survive a restart (the whole cloud configuration and the synchronisation
// marks), persisted as record "tcloud" of area svccfg after every change.
// Accessors hand out copies under a reader-writer lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/cloud/config.h"
#include "tavro/cloud/gateway.h"
#include "tavro/cloud/device_identity.h"
#include "tavro/cloud/state_record.h"
#include "tavro/services/core_services.h"

namespace tavro::storage {
class Storage;
}

namespace tavro::cloud {

enum class ManagedStatus : int { kUnregistered = 0, kRegistered = 1 };

inline constexpr const char* kStateKey = "tcloud";

class AgentState {
 public:
  // Reads the stored record over `config`; never fails (a bad record is
  // logged as "failed to load agent state"). `device` serves the device
  // identity of requests; null: the process-wide cache.
  AgentState(Config config, services::CoreServices& core, log::Logger logger,
             DeviceIdentityCache* device = nullptr, base::Clock* clock = nullptr);

  // Accessors: copies; the built-in sections when absent.
  cloud::AgentIdentity AgentIdentity() const;
  cloud::RuntimeConfig RuntimeConfig() const;
  std::chrono::nanoseconds GatewayTimeout() const;
  gw::AgentStatus Status() const;
  ManagedStatus Managed() const;
  bool IsConfigured() const;
  // The stored record held a policy UUID when the state was made: this
  // machine has had a policy applied before.
  bool HeldPolicy() const { return held_policy_; }
  std::string LastSync(SyncType type) const;

  // Mutators: each saves the record before returning; a save failure is
  // logged ("failed to save state") and the in-memory change stays.
  // Absent identity: "invalid arguments"; no configuration: "invalid state".
  base::Error SetAgentIdentity(const std::optional<cloud::AgentIdentity>& identity);
  void SetLastSync(SyncType type, const std::string& value);
  // "hb_sync" = now in Unix seconds, lower-case hexadecimal.
  void OnHeartbeat();
  // The agent section becomes the response's identity as a whole (absent
  // when the response has none); the magic number is kept.
  void OnRegister(const gw::RegisterResponse& response);
  // Replaces the runtime section, then announces the permission change on
  // the activity broadcaster, after the lock is released.
  void OnPolicy(const cloud::RuntimeConfig& runtime);
  // Saves once more.
  void Close();

  // While one lives, changes are saved once, when the last one ends, rather
  // than by each mutator (a long list of work items). Flush saves what is
  // pending at once (before a work that may end the process).
  class SaveBatch {
   public:
    explicit SaveBatch(AgentState& state);
    ~SaveBatch();
    SaveBatch(const SaveBatch&) = delete;
    SaveBatch& operator=(const SaveBatch&) = delete;

   private:
    AgentState& state_;
  };
  void Flush();

  // The device identity for this turn's requests.
  base::Result<std::shared_ptr<const DeviceIdentity>> Device();
  const log::Logger& logger() const { return logger_; }
  // A copy of everything held (tests, diagnostics).
  StateData Snapshot() const;

 private:
  void SaveLocked();

  mutable std::shared_mutex lock_;
  StateData state_;
  storage::Storage* storage_;
  services::ActivityBroadcaster* bcast_;
  log::Logger logger_;
  DeviceIdentityCache* device_;
  base::Clock* clock_;
  bool held_policy_ = false;
  int batches_ = 0;        // under lock_
  bool unsaved_ = false;   // under lock_: a change waits for the batch's end
};

// The heartbeat's time text: Unix seconds in lower-case hexadecimal.
std::string HeartbeatMark(int64_t unix_seconds);

}  // namespace tavro::cloud
