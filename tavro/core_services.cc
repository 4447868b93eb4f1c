#include "tavro/core_services.h"

#include <sys/stat.h>

#include <cerrno>
#include <type_traits>

#include "tavro/services/plugins/quarantine_plugin_impl.h"
#include "tavro/services/plugins/update_plugin_impl.h"

#include "tavro/cloud/site_app_update_plugin.h"
#include "tavro/services/history/stored_ap_history.h"
#include "tavro/services/history/stored_scan_history.h"
#include "tavro/services/plugins/tool_app_update_plugin.h"
#include "tavro/services/scan/scan_plugin_impl.h"

namespace tavro::main {

base::Result<std::unique_ptr<CoreServicesImpl>> NewCoreServices(const agent::Config& config,
                                                                const cloud::Config& cloud,
                                                                const log::Environment& log_env) {
  const agent::CoreConfig& core = config.core;

  // 1. The plugins folder must exist and be a folder; nothing is built yet.
  struct stat st;
  if (::stat(core.plugins.c_str(), &st) != 0) return base::FsError("stat", core.plugins, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("invalid location");

  // Built straight into the container: on a failure, dropping it closes
  // what was built, in the reverse order.
  std::unique_ptr<CoreServicesImpl> c(new CoreServicesImpl(config, cloud.IsManaged()));

  // 2. Activity broadcaster: input room for one event, its delivery worker
  //    runs from here on.
  c->bcast_ = std::make_unique<services::ActivityBroadcaster>();

  // 3. Logging service.
  base::Result<log::Service> logs = log::NewService(core.log.interactive, core.log.services, log_env);
  if (!logs.ok()) return logs.error();
  c->log_ = std::make_unique<log::Service>(std::move(*logs));

  // 4. The container's own logger.
  base::Result<log::Logger> logger = c->log_->ServiceLogger("core");
  if (!logger.ok()) return logger.error();
  c->logger_ = *logger;

  // 5. Record store.
  base::Result<std::unique_ptr<storage::Storage>> store = storage::NewStorage(*c->log_, core.storage);
  if (!store.ok()) return store.error();
  c->store_ = std::move(*store);

  // 6. Settings.
  base::Result<std::unique_ptr<services::SettingsManager>> settings =
      services::NewSettingsManager(c->store_.get(), c->logger_);
  if (!settings.ok()) return settings.error();
  c->settings_ = std::move(*settings);

  // 7. Scan history.
  auto scan_history = services::NewScanHistory(c->store_.get(), c->logger_);
  if (!scan_history.ok()) return scan_history.error();
  c->scan_history_ = std::move(*scan_history);

  // 8. Detection history.
  auto ap_history = services::NewApHistory(c->store_.get(), c->logger_);
  if (!ap_history.ok()) return ap_history.error();
  c->ap_history_ = std::move(*ap_history);
  // Detection ids made from now on sort before the stored ones, whatever
  // the clock says.
  (void)c->ap_history_->Ids([](const std::string& id) { return services::SeedApEventIdsAfter(id); });

  // 9. Quarantine plugin: loads the quarantine-store library. The store's
  //    file size limit follows the scanner's unless configured.
  services::QuarantinePluginOptions quarantine_options;
  quarantine_options.store.scanner_max_file_size = core.scan.max_file_size;
  base::Result<std::unique_ptr<services::QuarantinePlugin>> quarantine =
      services::NewQuarantinePlugin(core.quarantine, c->bcast_.get(), *c->log_, std::move(quarantine_options));
  if (!quarantine.ok()) return quarantine.error();
  c->quarantine_ = std::move(*quarantine);

  // 10. Application-update plugin: a managed agent's updates are the
  //     cloud's, so it gets the plugin that runs nothing; otherwise the one
  //     that runs the update tool, first with the definitions updater's
  //     proxy, then with the proxy of the stored general options.
  if (cloud.IsManaged()) {
    c->app_update_ = cloud::NewSiteAppUpdatePlugin(core.app_update);
  } else {
    base::Result<std::unique_ptr<services::AppUpdatePlugin>> app_update =
        services::NewAppUpdatePlugin(core.app_update, core.update.proxy, *c->log_);
    if (!app_update.ok()) return app_update.error();
    c->app_update_ = std::move(*app_update);
    // A proxy of the stored general options replaces the updater's; without
    // one, the configured proxy stays.
    const ::services::GeneralOptions general = c->settings_->GetGeneralOptions();
    if (general.has_proxy() && !general.proxy().server().empty()) {
      (void)c->app_update_->SetProxy(&general.proxy());
    }
  }
  // 11. Definitions-update plugin: loads the updater library.
  base::Result<std::unique_ptr<services::UpdatePlugin>> update = services::NewUpdatePlugin(core.update, *c->log_);
  if (!update.ok()) return update.error();
  c->update_ = std::move(*update);
  {
    const ::services::GeneralOptions general = c->settings_->GetGeneralOptions();
    if (general.has_proxy() && !general.proxy().server().empty()) {
      if (base::Error err = c->update_->SetProxy(&general.proxy()); err) {
        c->logger_.Warn("failed to set the updater's proxy", {err});
      }
    }
  }

  // 12. Scan plugin; the engine loads later, at the first switch to a
  //     definitions folder, so the agent starts without definitions.
  base::Result<std::unique_ptr<services::ScanPluginImpl>> scan =
      services::ScanPluginImpl::New(core.scan, core.ap, c->settings_.get(), *c->log_, c->store_.get());
  if (!scan.ok()) return scan.error();
  c->scan_ = std::move(*scan);

  // 13. Access control.
  base::Result<std::unique_ptr<services::AclService>> acl = services::NewAclService(c->store_.get(), c->logger_);
  if (!acl.ok()) return acl.error();
  c->acl_ = std::move(*acl);

  // 14. Unmanaged: every caller without a certificate ("*") holds every
  //     permission after each start; on a managed agent "*" keeps what the
  //     cloud's policy last left it.
  if (!c->managed_) c->acl_->SetPermissions(services::RequestContext(), services::PermissionsAll());

  // 15. Both: the settings drop the exclusions "*" may not see; a failure
  //     is logged and construction goes on.
  if (base::Error err = c->settings_->SyncPermissions(c->acl_->FromContext(services::RequestContext()))) {
    c->logger_.Error("failed to sync permissions", {err});
  }

  // 16. The container.
  c->complete_ = true;
  return c;
}

CoreServicesImpl::~CoreServicesImpl() { Close(); }

template <typename T>
void CoreServicesImpl::CloseMember(const std::unique_ptr<T>& member) {
  if (!member) return;
  if constexpr (std::is_void_v<decltype(member->Close())>) {
    member->Close();
  } else {
    // The plugins release what they hold whatever their close answers, and
    // nothing is left to act on an error at this point.
    (void)member->Close();
  }
}

void CoreServicesImpl::Close() {
  if (closed_) return;
  closed_ = true;
  if (complete_) logger_.Debug("closing");
  // The reverse of the construction order, which is the order of the
  // members: nothing is closed while a service built after it still holds
  // it. Closed services stay in place until the container goes, so that
  // holders find them closed rather than gone. The broadcaster goes last, after every submitter and listener of
  // this generation, and joins its delivery worker so that no thread of the
  // generation outlives it.
  CloseMember(app_update_);
  CloseMember(scan_);
  CloseMember(update_);
  CloseMember(quarantine_);
  CloseMember(ap_history_);
  CloseMember(scan_history_);
  CloseMember(settings_);
  CloseMember(store_);
  CloseMember(log_);
  CloseMember(bcast_);
}

}  // namespace tavro::main
