// Wake-from-sleep notifications as the supervisor uses them: a function
// called after each system wake, and a way to stop those calls. The real
// one fronts the platform's notification service; the fake beside it
// (fake_wake_notifier.h) wakes on request and can refuse a registration.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/platform/wake_notification.h"

namespace tavro::agent {

class WakeNotifier {
 public:
  // One registered callback; Close (or destruction) removes it.
  class Registration {
   public:
    virtual ~Registration() = default;
    virtual void Close() = 0;
  };

  virtual ~WakeNotifier() = default;
  // Starts receiving the system's power events.
  virtual void Start() = 0;
  // `callback` runs after every wake, on the notifier's own thread, one
  // call after the other. An empty callback gives "invalid callback".
  virtual base::Result<std::unique_ptr<Registration>> Register(std::function<void()> callback) = 0;
  // Stops receiving power events.
  virtual void Close() = 0;
};

// The platform's wake-notification service.
class PlatformWakeNotifier final : public WakeNotifier {
 public:
  explicit PlatformWakeNotifier(const log::Logger& logger) : service_(logger) {}
  void Start() override { service_.Start(); }
  base::Result<std::unique_ptr<Registration>> Register(std::function<void()> callback) override {
    base::Result<std::unique_ptr<platform::WakeNotificationSource>> src = service_.Register(std::move(callback));
    if (!src.ok()) return src.error();
    return std::unique_ptr<Registration>(std::make_unique<Source>(std::move(*src)));
  }
  void Close() override { service_.Close(); }

 private:
  class Source final : public Registration {
   public:
    explicit Source(std::unique_ptr<platform::WakeNotificationSource> src) : src_(std::move(src)) {}
    void Close() override { src_->Close(); }

   private:
    std::unique_ptr<platform::WakeNotificationSource> src_;
  };
  platform::WakeNotificationService service_;
};

}  // namespace tavro::agent
