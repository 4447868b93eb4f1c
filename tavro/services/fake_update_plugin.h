// A definitions-update double for the users of services::UpdatePlugin: each
// Sync hands out the events the test scripted, already closed; every call is
// recorded and each operation's error is chosen by the test.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tavro/services/update_plugin.h"

namespace tavro::services {

class FakeUpdatePlugin : public UpdatePlugin {
 public:
  // Errors the next calls return; an unset one lets the call succeed.
  base::Error compact_error, proxy_error, switch_error, sync_error;
  // What each Sync delivers, in order.
  std::vector<SyncEvent> events;

  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // The proxy of the last SetProxy as "server|user|password"; "" for none.
  std::string Proxy() const {
    std::lock_guard<std::mutex> lock(mu_);
    return proxy_;
  }

  void Close() override { Record("Close"); }
  base::Error Compact(const std::string& location) override {
    Record("Compact " + location);
    std::lock_guard<std::mutex> lock(mu_);
    return compact_error;
  }
  base::Error SetProxy(const ::services::ProxyConfiguration* proxy) override {
    Record("SetProxy");
    std::lock_guard<std::mutex> lock(mu_);
    proxy_ = proxy == nullptr ? "" : proxy->server() + "|" + proxy->user() + "|" + proxy->password();
    return proxy_error;
  }
  base::Error SwitchDb(const std::string& location, const std::string& folder) override {
    Record("SwitchDb " + location + " " + folder);
    std::lock_guard<std::mutex> lock(mu_);
    return switch_error;
  }
  base::Result<SyncEvents> Sync(const base::Context&, const std::string& location, SyncType type) override {
    Record("Sync " + location + " " + std::to_string(type));
    std::lock_guard<std::mutex> lock(mu_);
    if (sync_error) return sync_error;
    auto ch = std::make_shared<base::Channel<SyncEvent>>(std::max<size_t>(1, events.size()));
    for (const SyncEvent& ev : events) (void)ch->TrySend(ev);
    ch->Close();
    return SyncEvents(ch);
  }

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::string proxy_;
};

}  // namespace tavro::services
