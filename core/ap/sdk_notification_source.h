// The driver-backed source: requests come from the kernel extension through
// libHastrel's scan callback, routed here by the source's registry id.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/ap/notification_source.h"
#include "core/log/logger.h"

namespace tavro::ap {

class Sdk;

// A snapshot of the driver for the health check.
struct SdkState {
  bool success = false;  // the status query returned 0
  std::string ret;       // the query's status text
  bool registered = false;
  bool running = false;
  bool has_cbk = false;  // a callback is recorded

  // {"success":...,"ret":...,"registered":...,"running":...,"hasCbk":...}
  std::string ToJson() const;
};

class SdkNotificationSource : public NotificationSource {
 public:
  // Made only by Sdk::NewSource. `sdk` is shared with the service, which
  // closes the source before the sdk.
  SdkNotificationSource(int32_t id, Sdk* sdk, log::Logger log);

  // Stops the driver; unregisters the source and waits for callbacks in
  // flight, so none reaches the source or its callback afterwards.
  base::Error Close() override;
  base::Result<bool> ExcludePid(int64_t pid) override;
  bool IsActive() override;
  base::Result<bool> RemoveExcludedPid(int64_t pid) override;
  // Records the callback and starts the scanner. On failure the scanner is
  // stopped again and the callback dropped: the source stays inactive.
  base::Error Start(OnAccessCallback callback) override;
  base::Error Stop() override;
  bool Verify() override;

  SdkState State();
  int32_t id() const { return id_; }

  // One request from the scan callback: the recorded callback's code, or
  // 13 when none is recorded. Runs concurrently on the library's workers.
  uint32_t Deliver(int32_t pid, std::string_view path, uint32_t flags, uint64_t size, uint64_t seq);

 private:
  void SetCallback(OnAccessCallback callback);

  const int32_t id_;
  Sdk* const sdk_;
  const log::Logger log_;
  std::mutex mtx_;  // serialises Start, Stop, Close and State
  // Guards the recorded callback. Deliver holds it shared for the whole
  // call; replacing the callback takes it exclusively and so waits for the
  // calls in flight. Never taken while the library stops its workers.
  std::shared_mutex cbk_mu_;
  std::shared_ptr<const OnAccessCallback> cbk_;
  bool closed_ = false;
};

}  // namespace tavro::ap
