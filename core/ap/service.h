// The agent's real-time protection service: one notification source (the
// driver through libHastrel, or a test directory), the path policy that
// denies protected folders before any scan, process exclusions, cache
// flushes and the health check.
#pragma once

#include <memory>
#include <string_view>

#include "core/ap/config.h"
#include "core/ap/fs_policy.h"
#include "core/ap/notification_source.h"
#include "core/ap/sdk.h"
#include "core/log/logger.h"

namespace tavro::ap {

const base::Error& ErrSourceNotStarted();      // "source not started"
const base::Error& ErrSourceAlreadyStarted();  // "source already started"

class Service {
 public:
  // `log` is the service's logger; the bridge logs with "comp" = "apsdk",
  // the policy with "comp" = "apsdk" then "comp" = "fs".
  static base::Result<std::unique_ptr<Service>> New(const Config& config, log::Logger log);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool IsRunning();
  bool IsHealthy();
  // Starts the flow of requests: protected paths get 2 at once, every other
  // request the callback's code. Callers start from one thread at a time.
  base::Error StartNotify(OnAccessCallback callback);
  base::Error StopNotify();
  base::Error FlushCache();
  base::Result<bool> ExcludePid(int64_t pid);
  base::Result<bool> RemoveExcludedPid(int64_t pid);
  base::Error ProtectPath(std::string_view path);
  base::Error ExceptPath(std::string_view path);
  // Stops notifications, closes the source, then unloads the library.
  // The service must not be used afterwards.
  void Close();

  const FsPolicy& policy() const { return *fs_policy_; }

 private:
  Service(std::unique_ptr<Sdk> sdk, std::shared_ptr<FsPolicy> policy, log::Logger log,
          std::shared_ptr<NotificationSource> source)
      : sdk_(std::move(sdk)), fs_policy_(std::move(policy)), log_(std::move(log)), source_(std::move(source)) {}

  std::unique_ptr<Sdk> sdk_;
  std::shared_ptr<FsPolicy> fs_policy_;  // shared with the request wrapper
  log::Logger log_;
  std::shared_ptr<NotificationSource> source_;
};

}  // namespace tavro::ap
