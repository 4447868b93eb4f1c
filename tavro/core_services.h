// The core-services container of one generation: builds, owns and closes
// the long-lived services in a fixed order (see NewCoreServices).
#pragma once

#include <memory>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/log/service.h"
#include "tavro/agent/config.h"
#include "tavro/cloud/config.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/app_update_plugin.h"
#include "tavro/services/core_services.h"
#include "tavro/services/history/ap_history.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/services/quarantine_plugin.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/settings_manager.h"
#include "tavro/services/update_plugin.h"
#include "tavro/storage/storage.h"

namespace tavro::main {

class CoreServicesImpl : public services::CoreServices {
 public:
  ~CoreServicesImpl() override;
  CoreServicesImpl(const CoreServicesImpl&) = delete;
  CoreServicesImpl& operator=(const CoreServicesImpl&) = delete;

  services::AclService* Acl() const override { return acl_.get(); }
  services::ActivityBroadcaster* Activity() const override { return bcast_.get(); }
  services::TavroAgentServer* Agent() const override { return agent_; }
  services::ApHistory* ApHistory() const override { return ap_history_.get(); }
  services::AppUpdatePlugin* AppUpdate() const override { return app_update_.get(); }
  void Close() override;
  bool IsManagedAgent() const override { return managed_; }
  log::Service* Log() const override { return log_.get(); }
  services::QuarantinePlugin* Quarantine() const override { return quarantine_.get(); }
  services::ScanPlugin* Scan() const override { return scan_.get(); }
  services::ScanHistory* ScanHistory() const override { return scan_history_.get(); }
  services::SettingsManager* Settings() const override { return settings_.get(); }
  storage::Storage* Storage() const override { return store_.get(); }
  services::UpdatePlugin* Update() const override { return update_.get(); }

  // Keeps the local RPC service; called once, after it was built and
  // before the supervisor starts. Not owned.
  void SetAgent(services::TavroAgentServer* agent) { agent_ = agent; }
  const agent::Config& config() const { return config_; }

 private:
  friend base::Result<std::unique_ptr<CoreServicesImpl>> NewCoreServices(const agent::Config&,
                                                                        const cloud::Config&,
                                                                        const log::Environment&);
  CoreServicesImpl(const agent::Config& config, bool managed)
      : config_(config), managed_(managed) {}

  // Closes one member; a member not built is skipped.
  template <typename T>
  static void CloseMember(const std::unique_ptr<T>& member);

  const agent::Config config_;
  const bool managed_;
  // Not owned: the runtime keeps the local RPC service.
  services::TavroAgentServer* agent_ = nullptr;

  // The owned services, declared in the order NewCoreServices builds them,
  // so that a container torn down part-way (a failed construction) or whole
  // releases them in the reverse order, each after everything that uses
  // it. Each plugin owns the engine service it fronts (scan, real-time
  // protection, quarantine store, updater) and is handed what it uses
  // (settings, store, logging, broadcaster) through its constructor.
  //
  //   broadcaster, logging service, container logger, record store,
  //   settings, scan history, detection history, quarantine plugin,
  //   application-update plugin, definitions-update plugin, scan plugin,
  //   access control
  //
  // The services of the agent join at their place in this list as they
  // come to exist; until then their accessors answer null.
  std::unique_ptr<services::ActivityBroadcaster> bcast_;
  std::unique_ptr<log::Service> log_;
  log::Logger logger_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<services::SettingsManager> settings_;
  std::unique_ptr<services::ScanHistory> scan_history_;
  std::unique_ptr<services::ApHistory> ap_history_;
  std::unique_ptr<services::QuarantinePlugin> quarantine_;
  std::unique_ptr<services::AppUpdatePlugin> app_update_;
  std::unique_ptr<services::UpdatePlugin> update_;
  std::unique_ptr<services::ScanPlugin> scan_;
  // Built last, after the plugins; it has no close step of its own.
  std::unique_ptr<services::AclService> acl_;
  bool complete_ = false;  // constructed to the end: Close logs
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
