// An AppUpdatePlugin for the tests of its callers: scripted answers, every
// call recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tavro/services/app_update_plugin.h"

namespace tavro::services {

// Answers each operation from public fields the test fills in, and keeps counts and a list of
// handled requests for the test to read back. Calls are recorded before the scripted error is
// looked at, so failed ones show up too. One mutex covers the records and the settings; the answer
// fields are read under it, but a test writes them without it. Nothing links the operations:
// Update returns its scripted list whether or not Sync ran.
class FakeAppUpdatePlugin : public AppUpdatePlugin {
 public:
  struct Handled {
    std::string id;
    ::services::PackageUpdateRequest_Action action;
  };

  // Answers; set before the calls they answer.
  std::vector<::services::PackageUpdate> updates;
  base::Error updates_error;
  base::Error handle_error;
  update::Package available;
  base::Error sync_error;
  std::vector<update::Package> installed;
  base::Error update_error;

  explicit FakeAppUpdatePlugin(AppUpdateConfig config = {}) { settings_.config = std::move(config); }

  void Close() override {
    // Only counted: later calls are still answered as before.
    std::lock_guard<std::mutex> lock(mu_);
    ++closes_;
  }
  Settings Config() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return settings_;
  }
  base::Result<::services::PackageUpdate> GetPackageUpdate(const std::string& id) override {
    // Called before any lock is taken here, since GetPackageUpdates locks mu_ itself and
    // std::mutex is not recursive. A set updates_error therefore comes back from this lookup as
    // well.
    base::Result<std::vector<::services::PackageUpdate>> all = GetPackageUpdates();
    if (!all.ok()) return all.error();
    for (const auto& u : *all) {
      if (u.id() == id) return u;
    }
    return base::Error::New("not found");
  }
  base::Result<std::vector<::services::PackageUpdate>> GetPackageUpdates() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++lists_;
    if (updates_error) return updates_error;
    return updates;
  }
  base::Error HandlePackageUpdate(const std::string& id,
                                  ::services::PackageUpdateRequest_Action action) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The id is not checked against `updates`, so an unknown one is recorded and answered alike.
    handled_.push_back({id, action});
    return handle_error;
  }
  base::Error SetProxy(const ::services::ProxyConfiguration* proxy) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Reset first, so a null proxy or an empty server clears the earlier one, and credentials
    // never outlive their server.
    settings_.proxy = {};
    if (proxy != nullptr && !proxy->server().empty()) {
      settings_.proxy.server = proxy->server();
      // User "u" with password "p" gives "u:p"; without a user the password is dropped.
      if (!proxy->user().empty()) settings_.proxy.auth = proxy->user() + ":" + proxy->password();
    }
    return {};
  }
  base::Result<update::Package> Sync() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++syncs_;
    if (sync_error) return sync_error;
    return available;
  }
  base::Result<std::vector<update::Package>> Update() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++update_runs_;
    if (update_error) return update_error;
    return installed;
  }

  std::vector<Handled> handled() const {
    std::lock_guard<std::mutex> lock(mu_);
    // A copy, so the caller can walk it while other threads add requests.
    return handled_;
  }
  int closes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closes_;
  }
  int syncs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return syncs_;
  }
  int update_runs() const {
    std::lock_guard<std::mutex> lock(mu_);
    return update_runs_;
  }

 private:
  mutable std::mutex mu_;
  Settings settings_;
  std::vector<Handled> handled_;
  int closes_ = 0;
  int lists_ = 0;
  int syncs_ = 0;
  int update_runs_ = 0;
};

}  // namespace tavro::services
