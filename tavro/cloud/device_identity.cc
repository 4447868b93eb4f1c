#include "tavro/cloud/device_identity.h"

#include "core/platform/machine.h"

namespace tavro::cloud {

DeviceIdentityCache::Sources DeviceIdentityCache::SystemSources() {
  Sources s;
  s.host = platform::SystemHostInfo();
  s.user = [] { return platform::CurrentUser(); };
  s.locale = [] { return platform::CurrentLocale(); };
  return s;
}

base::Result<std::shared_ptr<const DeviceIdentity>> DeviceIdentityCache::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  base::Time now = s_.clock->Now();
  if (!identity_ || now.Add(-kMaxAge) > gathered_) {
    identity_.reset();
    error_ = base::Error();
    base::Result<platform::HostDescription> host = s_.host->Describe();
    if (host.ok()) {
      auto d = std::make_shared<DeviceIdentity>();
      d->name = host->name;
      d->computer_type = host->computer_type;
      d->os_name = host->os_name;
      d->os_version = host->os_version;
      d->language = s_.locale ? s_.locale() : "";
      d->logged_in_user = s_.user ? s_.user() : "";
      d->domain = host->domain;
      d->mac_and_ip = host->mac_and_ip;
      identity_ = std::move(d);
    } else {
      error_ = host.error();
    }
    gathered_ = now;
  }
  if (!identity_) return error_;
  return identity_;
}

base::Result<std::shared_ptr<const DeviceIdentity>> NewDeviceIdentity() {
  static DeviceIdentityCache* cache = new DeviceIdentityCache(DeviceIdentityCache::SystemSources());
  return cache->Get();
}

}  // namespace tavro::cloud
