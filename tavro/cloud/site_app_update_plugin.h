// The application-update plugin of cloud-managed agents: the cloud decides
// and carries out updates, so nothing here runs a tool or touches a package.
#pragma once

#include <memory>

#include "tavro/services/app_update_plugin.h"

namespace tavro::cloud {

// Close and SetProxy do nothing; GetPackageUpdates gives an empty list,
// GetPackageUpdate and HandlePackageUpdate "not found", Sync an empty
// record, Update an empty list; Config the configuration it was built with
// and no proxy.
std::unique_ptr<services::AppUpdatePlugin> NewSiteAppUpdatePlugin(const services::AppUpdateConfig& config);

}  // namespace tavro::cloud
