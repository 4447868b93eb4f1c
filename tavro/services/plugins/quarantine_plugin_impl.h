// The quarantine plugin over the quarantine bridge: steps before a restore
// or removal, a restore to the original path, and one activity event for
// every entry a restore, removal or prune touched.
#pragma once

#include <memory>

#include "base/clock.h"
#include "core/log/logger.h"
#include "core/log/service.h"
#include "core/quarantine/config.h"
#include "core/quarantine/service.h"
#include "tavro/services/core_services.h"
#include "tavro/services/quarantine_plugin.h"

namespace tavro::services {

class QuarantinePluginImpl : public QuarantinePlugin {
 public:
  // `clock` stamps the events; nullptr: the system clock.
  QuarantinePluginImpl(std::unique_ptr<quarantine::Service> store, ActivityBroadcaster* activity,
                       log::Logger logger, base::Clock* clock = nullptr);
  ~QuarantinePluginImpl() override;

  void Close() override;
  base::Error Copy(const std::string& id, const std::string& destination) override;
  base::Result<quarantine::Entry> Get(const std::string& id) override;
  base::Error Prune(std::chrono::nanoseconds max_age, int* count) override;
  base::Result<std::string> Quarantine(const std::string& path, const std::string& threat) override;
  base::Error Remove(const std::string& id, ::services::QuarantineUpdateRequest_Action action,
                     const std::vector<QuarantineStep>& steps) override;
  base::Error Restore(const std::string& id, const std::string& destination,
                      const std::vector<QuarantineStep>& steps) override;
  base::Error Walk(const quarantine::EntryCallback& visitor) override;

 private:
  // Submits the event of one touched entry, waiting until the broadcaster
  // takes it.
  void Publish(const std::string& id, ::services::QuarantineUpdateRequest_Action action, bool succeeded);

  std::unique_ptr<quarantine::Service> store_;
  ActivityBroadcaster* activity_;
  log::Logger logger_;
  base::Clock* clock_;
};

struct QuarantinePluginOptions {
  // Passed to the bridge: the library loader, file kinds, the prune clock.
  quarantine::ServiceOptions store;
  // Stamps the activity events; nullptr: the system clock.
  base::Clock* clock = nullptr;
};

// Opens the store with the "quarsvc" logger and builds the plugin with the
// "quarplugin" logger. "must provide broadcaster" without `activity`; the
// store's and the loggers' errors as they are.
base::Result<std::unique_ptr<QuarantinePlugin>> NewQuarantinePlugin(const quarantine::Config& config,
                                                                    ActivityBroadcaster* activity,
                                                                    const log::Service& logs,
                                                                    QuarantinePluginOptions options = {});

}  // namespace tavro::services
