// services.AppUpdatePlugin: updating the agent and the packages shipped with
// it. Unmanaged agents get the plugin that runs the update tool
// (tool_app_update_plugin.h); cloud-managed ones an implementation that does
// no local work. Callers hold it only through this interface.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "core/update/config.h"
#include "core/update/package.h"
#include "tavro/services/app_update_config.h"
#include "tavro/services/schema/tavro.pb.h"

namespace tavro::services {

class AppUpdatePlugin {
 public:
  // The configuration in use and the proxy the tool is currently given.
  struct Settings {
    AppUpdateConfig config;
    update::ProxyConfig proxy;  // {server, "user:password" or ""}
  };

  virtual ~AppUpdatePlugin() = default;

  virtual void Close() = 0;
  virtual Settings Config() const = 0;
  // The first listed package whose id is `id` exactly; "not found" when
  // none is.
  virtual base::Result<::services::PackageUpdate> GetPackageUpdate(const std::string& id) = 0;
  // The packages that have updates, in the tool's order.
  virtual base::Result<std::vector<::services::PackageUpdate>> GetPackageUpdates() = 0;
  // Skip drops the package's update, Deploy installs it; any other action
  // does nothing and succeeds.
  virtual base::Error HandlePackageUpdate(const std::string& id,
                                          ::services::PackageUpdateRequest_Action action) = 0;
  // Null or an empty server: no proxy. Replaces server and credentials
  // together.
  virtual base::Error SetProxy(const ::services::ProxyConfiguration* proxy) = 0;
  // The package available in the repository.
  virtual base::Result<update::Package> Sync() = 0;
  // Installs what is available; the packages installed, in the tool's order.
  virtual base::Result<std::vector<update::Package>> Update() = 0;
};

}  // namespace tavro::services
