// The device identity every registration, heartbeat and upload carries,
// gathered from the host-information layer and the console user and locale,
// and kept for 60 seconds so that one turn of the loop gathers once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "core/platform/host_info.h"
#include "tavro/cloud/config.h"

namespace tavro::cloud {

class DeviceIdentityCache {
 public:
  static constexpr std::chrono::seconds kMaxAge{60};

  struct Sources {
    std::shared_ptr<platform::HostInfo> host;
    std::function<std::string()> user;    // console user, "" when unknown
    std::function<std::string()> locale;  // locale identifier, "" when unknown
    base::Clock* clock = &base::Clock::System();
  };
  // The machine's own sources.
  static Sources SystemSources();

  explicit DeviceIdentityCache(Sources sources) : s_(std::move(sources)) {}

  // The identity gathered at most 60 seconds ago (callers share the
  // object), or a new one; after a failure the next call gathers again.
  // Text is valid UTF-8: invalid bytes of the sources become U+FFFD. One
  // caller gathers at a time, without holding the lock; meanwhile the others
  // get the identity it replaces, or wait for it when there is none.
  base::Result<std::shared_ptr<const DeviceIdentity>> Get();

 private:
  // Runs the sources; null and `*error` when the host description fails.
  std::shared_ptr<const DeviceIdentity> Gather(base::Error* error);

  Sources s_;
  std::mutex mu_;
  std::condition_variable done_;  // a gathering ended
  bool gathering_ = false;
  base::Time gathered_;
  std::shared_ptr<const DeviceIdentity> identity_;
  base::Error error_;
};

// The process-wide cache over the machine's sources (cloud.NewDeviceIdentity).
base::Result<std::shared_ptr<const DeviceIdentity>> NewDeviceIdentity();

}  // namespace tavro::cloud
