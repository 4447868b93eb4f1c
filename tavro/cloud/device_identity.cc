#include "tavro/cloud/device_identity.h"

#include "base/strings.h"
#include "core/platform/machine.h"

namespace tavro::cloud {

DeviceIdentityCache::Sources DeviceIdentityCache::SystemSources() {
  Sources s;
  s.host = platform::SystemHostInfo();
  s.user = [] { return platform::CurrentUser(); };
  s.locale = [] { return platform::CurrentLocale(); };
  return s;
}

namespace {

// Host names, DMI text and tool reports may hold any bytes; the gateway
// parses text fields as UTF-8 and refuses a message that is not, so every
// registration and heartbeat would fail. Invalid bytes go as U+FFFD, as in
// the uploads.
std::string Text(std::string_view raw) { return base::ToValidUtf8(raw); }

}  // namespace

std::shared_ptr<const DeviceIdentity> DeviceIdentityCache::Gather(base::Error* error) {
  base::Result<platform::HostDescription> host = s_.host->Describe();
  if (!host.ok()) {
    *error = host.error();
    return nullptr;
  }
  auto d = std::make_shared<DeviceIdentity>();
  d->name = Text(host->name);
  d->computer_type = Text(host->computer_type);
  d->os_name = Text(host->os_name);
  d->os_version = Text(host->os_version);
  d->language = Text(s_.locale ? s_.locale() : "");
  d->logged_in_user = Text(s_.user ? s_.user() : "");
  d->domain = Text(host->domain);
  for (const auto& [mac, ip] : host->mac_and_ip) d->mac_and_ip[Text(mac)] = Text(ip);
  return d;
}

base::Result<std::shared_ptr<const DeviceIdentity>> DeviceIdentityCache::Get() {
  std::unique_lock<std::mutex> lock(mu_);
  const base::Time now = s_.clock->Now();
  if (identity_ && !(now.Add(-kMaxAge) > gathered_)) return identity_;
  if (gathering_) {
    // The identity being replaced still describes this machine; without
    // one, wait for the gathering under way (its tools have a deadline).
    if (identity_) return identity_;
    done_.wait(lock, [this] { return !gathering_; });
    if (!identity_) return error_;
    return identity_;
  }
  // The tools run without the lock: callers with an identity in hand are
  // not held up by a slow tool.
  gathering_ = true;
  lock.unlock();
  base::Error error;
  std::shared_ptr<const DeviceIdentity> gathered = Gather(&error);
  lock.lock();
  identity_ = std::move(gathered);
  error_ = std::move(error);
  gathered_ = now;
  gathering_ = false;
  done_.notify_all();
  if (!identity_) return error_;
  return identity_;
}

base::Result<std::shared_ptr<const DeviceIdentity>> NewDeviceIdentity() {
  static DeviceIdentityCache* cache = new DeviceIdentityCache(DeviceIdentityCache::SystemSources());
  return cache->Get();
}

}  // namespace tavro::cloud
