// The core-services container of one generation: builds, owns and closes
// the long-lived services in a fixed order (see NewCoreServices).
#pragma once

#include <memory>

#include "core/base/error.h"
#include "core/log/logger.h"
#include "core/log/service.h"
#include "tavro/agent/config.h"
#include "tavro/cloud/config.h"
#include "tavro/services/core_services.h"
#include "tavro/storage/storage.h"

namespace tavro::main {

class CoreServicesImpl : public services::CoreServices {
 public:
  ~CoreServicesImpl() override;
  CoreServicesImpl(const CoreServicesImpl&) = delete;
  CoreServicesImpl& operator=(const CoreServicesImpl&) = delete;

  services::AclService* Acl() const override { return acs_; }
  services::ActivityBroadcaster* Activity() const override { return bcast_.get(); }
  services::TavroAgentServer* Agent() const override { return agent_; }
  services::ApHistory* ApHistory() const override { return aph_; }
  services::AppUpdatePlugin* AppUpdate() const override { return app_; }
  base::Error Close() override;
  bool IsManagedAgent() const override { return managed_; }
  log::Service* Log() const override { return log_.get(); }
  services::QuarantinePlugin* Quarantine() const override { return quarantine_; }
  services::ScanPlugin* Scan() const override { return scan_; }
  services::ScanHistory* ScanHistory() const override { return scans_; }
  services::SettingsManager* Settings() const override { return settings_; }
  storage::Storage* Storage() const override { return store_.get(); }
  services::UpdatePlugin* Update() const override { return update_; }

  // Keeps the local RPC service; called once, after it was built and
  // before the supervisor starts. Not owned.
  void SetAgent(services::TavroAgentServer* agent) { agent_ = agent; }
  const agent::Config& config() const { return config_; }

 private:
  friend base::Result<std::unique_ptr<CoreServicesImpl>> NewCoreServices(const agent::Config&,
                                                                        const cloud::Config&,
                                                                        const log::Environment&);
  explicit CoreServicesImpl(const agent::Config& config) : config_(config) {}

  // Fields in the container's order. Services that do not exist yet are
  // plain null pointers; each takes its owning form when it arrives.
  services::UpdatePlugin* update_ = nullptr;
  services::AppUpdatePlugin* app_ = nullptr;
  services::ScanPlugin* scan_ = nullptr;
  services::QuarantinePlugin* quarantine_ = nullptr;
  std::unique_ptr<log::Service> log_;
  log::Logger logger_;
  agent::Config config_;
  std::unique_ptr<storage::Storage> store_;
  services::SettingsManager* settings_ = nullptr;
  services::ScanHistory* scans_ = nullptr;
  services::ApHistory* aph_ = nullptr;
  services::TavroAgentServer* agent_ = nullptr;
  std::unique_ptr<services::ActivityBroadcaster> bcast_;
  services::AclService* acs_ = nullptr;
  bool managed_ = false;
  bool closed_ = false;
};

// Builds the container from the agent and cloud configuration. On a failure
// what was built is closed again and the error is returned: the error of
// examining services.plugins, "invalid location" when that is not a
// folder, or the first constructor's error.
base::Result<std::unique_ptr<CoreServicesImpl>> NewCoreServices(const agent::Config& config,
                                                                const cloud::Config& cloud,
                                                                const log::Environment& log_env = {});

}  // namespace tavro::main
