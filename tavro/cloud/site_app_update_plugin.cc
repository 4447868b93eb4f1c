/*
 * Implements the update-plugin interface with fixed answers. Queries and package actions return at
 * once without looking at their arguments, and the one piece of state is the configuration, stored
 * at construction and const from then on. The class is local to this source, so callers get it
 * through the factory at the end, which hands over ownership.
 */
#include "tavro/cloud/site_app_update_plugin.h"

namespace tavro::cloud {
namespace {

class SiteAppUpdatePlugin : public services::AppUpdatePlugin {
 public:
  explicit SiteAppUpdatePlugin(services::AppUpdateConfig config) : config_(std::move(config)) {}

  void Close() override {}
  Settings Config() const override { return {config_, {}}; }
  base::Result<::services::PackageUpdate> GetPackageUpdate(const std::string&) override {
    return NotFound();
  }
  base::Result<std::vector<::services::PackageUpdate>> GetPackageUpdates() override {
    return std::vector<::services::PackageUpdate>{};
  }
  base::Error HandlePackageUpdate(const std::string&, ::services::PackageUpdateRequest_Action) override {
    return NotFound();
  }
  base::Error SetProxy(const ::services::ProxyConfiguration*) override { return {}; }
  base::Result<update::Package> Sync() override { return update::Package{}; }
  base::Result<std::vector<update::Package>> Update() override { return std::vector<update::Package>{}; }

 private:
  static base::Error NotFound() {
    // Built once, on first use, and returned by copy, so both callers report the same error.
    static const base::Error kNotFound = base::Error::New("not found");
    return kNotFound;
  }

  const services::AppUpdateConfig config_;
};

}  // namespace

std::unique_ptr<services::AppUpdatePlugin> NewSiteAppUpdatePlugin(const services::AppUpdateConfig& config) {
  return std::make_unique<SiteAppUpdatePlugin>(config);
}

}  // namespace tavro::cloud
