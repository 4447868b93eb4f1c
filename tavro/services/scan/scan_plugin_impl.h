// The scan plugin: owns the engine's scan service and the real-time
// protection service (both loaded at the first definitions switch, so the
// agent starts without definitions), the two persistent clean-file caches,
// and one worker per on-demand scan.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/single_flight.h"
#include "core/ap/config.h"
#include "core/ap/service.h"
#include "core/log/logger.h"
#include "core/log/service.h"
#include "core/platform/filters.h"
#include "core/scan/config.h"
#include "core/scan/service.h"
#include "tavro/services/ap_activity_monitor.h"
#include "tavro/services/cache/clean_file_cache.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/storage/storage.h"

namespace tavro::services {

class SettingsManager;

// How the plugin makes the services it loads lazily; the defaults are the
// bridges' own constructors. Tests replace them to load a service with fake
// layers or to make a load fail.
struct ScanPluginFactories {
  std::function<base::Result<std::unique_ptr<scan::Service>>(const scan::Config&, log::Logger)> scan;
  std::function<base::Result<std::unique_ptr<ap::Service>>(const ap::Config&, log::Logger)> ap;
  // Full disk access; the platform's probe when unset.
  std::function<base::Error()> full_disk_access;
  // Whether a process with this id exists; the platform's process table
  // when unset.
  std::function<bool(int64_t)> process_exists;
  // The clock of the persistent and per-scan clean-file caches; the
  // system's when null.
  base::Clock* cache_clock = nullptr;
};

class ScanPluginImpl final : public ScanPlugin {
 public:
  // Loads both persistent caches from `store` (may be null); loads no engine.
  static base::Result<std::unique_ptr<ScanPluginImpl>> New(const scan::Config& sc, const ap::Config& ac,
                                                           SettingsManager* settings,
                                                           const log::Service& log,
                                                           storage::Storage* store,
                                                           ScanPluginFactories factories = {});
  ~ScanPluginImpl() override;

  base::Error ApExcludeProcess(int64_t add, int64_t remove) override;
  base::Error ApFlushCache() override;
  bool ApHealthy() override;
  base::Error ApStart(ApActivityMonitor* monitor) override;
  base::Error ApStop() override;
  void Close() override;
  bool IsApRunning() override;
  base::Result<std::shared_ptr<ScanEventChannel>> Scan(
      const base::Context* ctx, ::services::ScanType type, ::services::ScanAction action,
      const ::services::ScanCreateRequest_Options* opts, const std::vector<std::string>& locations,
      std::shared_ptr<ScanVisitor> visitor) override;
  base::Error SwitchDb(const std::string& folder) override;
  base::Error SyncSettings() override;

  // The on-access decision for one request, as the notification source
  // asks it while protection runs; 1 (clean) when it does not run.
  int64_t OnAccessRequest(int64_t pid, std::string_view path, int64_t flags, uint64_t size);

  CleanFileCache& ap_cache() { return *ap_cache_; }
  CleanFileCache& scan_cache() { return *scan_cache_; }

 private:
  ScanPluginImpl() = default;

  base::Error Initialize();
  base::Error ApInit();
  void BindCacheVersions(const std::string& folder);
  void RunScan(std::shared_ptr<scan::Service> svc, base::Context ctx, ::services::ScanType type, ::services::ScanAction action,
               scan::Options opts, std::vector<std::string> roots, size_t cache_capacity,
               bool system_scan, bool external_filter, std::shared_ptr<ScanVisitor> visitor,
               std::shared_ptr<ScanEventChannel> events);
  void ReapScans();
  base::Clock& CacheClock() const {
    return factories_.cache_clock != nullptr ? *factories_.cache_clock : base::Clock::System();
  }
  struct ApRun;
  int64_t OnAccess(ApRun& run, int64_t pid, std::string_view path, int64_t flags, uint64_t size);

  scan::Config sc_;
  ap::Config ac_;
  // Serialises SwitchDb, ApStart, ApStop and Close; taken shared by the
  // operations that only read the services these set.
  // Serialises starting and stopping protection (ApStart, ApStop, Close).
  // Stopping the notification source waits for the protection workers, and
  // a worker may need mu_ (a disinfection scans through Scan), so the source
  // is stopped under this lock only, never under mu_. Taken before mu_.
  std::mutex ap_mu_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<scan::Service> scan_;
  std::shared_ptr<ap::Service> ap_;
  SettingsManager* sm_ = nullptr;
  log::Logger logger_;
  log::Logger scan_logger_;
  log::Logger ap_logger_;
  std::unique_ptr<CleanFileCache> ap_cache_;
  std::unique_ptr<CleanFileCache> scan_cache_;
  storage::Storage* ss_ = nullptr;
  ScanPluginFactories factories_;
  bool closed_ = false;

  // The run of protection: its monitor and duplicate-call suppressor.
  struct ApRun {
    ApActivityMonitor* monitor = nullptr;
    // Set once loaded, the scan service is never replaced; a run keeps its
    // own reference so the on-access path takes no lock of the plugin.
    std::shared_ptr<scan::Service> scan;
    base::SingleFlight<std::shared_ptr<const ::services::ApEvent>> flight;
  };
  std::shared_ptr<ApRun> ap_run_;

  struct ScanWorker {
    base::Context ctx;
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  std::mutex scans_mu_;
  std::vector<ScanWorker> scans_;
};

}  // namespace tavro::services
