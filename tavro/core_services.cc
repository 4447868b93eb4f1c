#include "tavro/core_services.h"

#include <sys/stat.h>

#include <cerrno>

namespace tavro::main {
namespace {

// What construction has built so far, for closing on a failure.
struct Built {
  std::unique_ptr<services::ActivityBroadcaster> bcast;
  std::unique_ptr<log::Service> log;
  log::Logger logger;
  std::unique_ptr<storage::Storage> store;
  // Settings, scan history, detection history, quarantine plugin,
  // application-update plugin, definitions-update plugin, scan plugin and
  // access control join here as they come to exist.
};

// Failure closing: application-update plugin, detection history, scan
// plugin, definitions-update plugin, quarantine plugin, scan history,
// settings, store, logging service; each only when built, results ignored.
// The broadcaster goes with `built`; its worker is joined on destruction.
void CloseBuilt(Built& b) {
  // Application-update plugin: not built yet.
  // Detection history: not built yet.
  // Scan plugin: not built yet.
  // Definitions-update plugin: not built yet.
  // Quarantine plugin: not built yet.
  // Scan history: not built yet.
  // Settings: not built yet.
  if (b.store) (void)b.store->Close();
  if (b.log) (void)b.log->Close();
}

}  // namespace

base::Result<std::unique_ptr<CoreServicesImpl>> NewCoreServices(const agent::Config& config,
                                                                const cloud::Config& cloud,
                                                                const log::Environment& log_env) {
  const services::CoreConfig& core = config.core;

  // 1. The plugins folder must exist and be a folder; nothing is built yet.
  struct stat st;
  if (::stat(core.plugins.c_str(), &st) != 0) return base::FsError("stat", core.plugins, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("invalid location");

  Built b;
  auto fail = [&b](base::Error err) -> base::Result<std::unique_ptr<CoreServicesImpl>> {
    CloseBuilt(b);
    return err;
  };

  // 2. Activity broadcaster: input room for one event, its delivery worker
  //    runs from here on.
  b.bcast = std::make_unique<services::ActivityBroadcaster>();

  // 3. Logging service.
  base::Result<log::Service> logs = log::NewService(core.log.interactive, core.log.services, log_env);
  if (!logs.ok()) return fail(logs.error());
  b.log = std::make_unique<log::Service>(std::move(*logs));

  // 4. The container's own logger.
  base::Result<log::Logger> logger = b.log->ServiceLogger("core");
  if (!logger.ok()) return fail(logger.error());
  b.logger = *logger;

  // 5. Record store.
  base::Result<std::unique_ptr<storage::Storage>> store = storage::NewStorage(*b.log, core.storage);
  if (!store.ok()) return fail(store.error());
  b.store = std::move(*store);

  // 6. Settings: services.NewSettingsManager(store, logger).
  // 7. Scan history: services.NewScanHistory(store, logger).
  // 8. Detection history: services.NewApHistory(store, logger).
  // 9. Quarantine plugin: services.NewQuarantinePlugin(core.quarantine,
  //    broadcaster, logging service); loads the quarantine-store library.
  // 10. Application-update plugin: when cloud.IsManaged(), the cloud's inert
  //     cloud.NewSiteAppUpdatePlugin(core.app_update); otherwise
  //     services.NewAppUpdatePlugin(core.app_update, core.update.proxy,
  //     logging service), then its SetProxy with the general options' proxy.
  // 11. Definitions-update plugin: services.NewUpdatePlugin(core.update,
  //     logging service), then its SetProxy with the general options' proxy.
  // 12. Scan plugin: services.NewScanPlugin(core.scan, core.ap, settings,
  //     logging service, store); the engine loads later, at the first
  //     switch to a definitions folder.
  // 13. Access control: services.NewAclService(store, logger).
  // 14. Unmanaged: every caller without a certificate ("*") holds every
  //     permission (AclService.SetPermissions with PermissionsAll).
  // 15. Both: AclService.FromContext for "*", then
  //     SettingsManager.SyncPermissions with it; an error is logged as
  //     "failed to sync permissions" at error and construction goes on.

  // 16. The container.
  std::unique_ptr<CoreServicesImpl> c(new CoreServicesImpl(config));
  c->bcast_ = std::move(b.bcast);
  c->log_ = std::move(b.log);
  c->logger_ = b.logger;
  c->store_ = std::move(b.store);
  c->managed_ = cloud.IsManaged();
  return c;
}

CoreServicesImpl::~CoreServicesImpl() { (void)Close(); }

base::Error CoreServicesImpl::Close() {
  if (closed_) return {};
  closed_ = true;
  logger_.Debug("closing");
  // Application-update plugin, scan plugin, quarantine plugin and
  // definitions-update plugin close here, in this order, once they exist.
  if (log_) (void)log_->Close();
  // Settings close here once they exist.
  if (store_) (void)store_->Close();
  // Last, after every submitter and listener of this generation is gone:
  // the broadcaster's delivery worker is ended and joined so no thread of
  // the generation outlives it.
  if (bcast_) bcast_->Close();
  return {};
}

}  // namespace tavro::main
