// Wake-from-sleep notifications. One process-wide registration with the
// system's power events exists while at least one service is started; each
// completed wake calls every registered callback, one after the other, on
// the notification thread (callbacks must return promptly).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/error.h"
#include "core/log/logger.h"

namespace tavro::platform {

using OsWakeCallback = std::function<void()>;

// One registered callback. Close (or destruction) removes it.
class WakeNotificationSource {
 public:
  ~WakeNotificationSource();
  WakeNotificationSource(const WakeNotificationSource&) = delete;
  WakeNotificationSource& operator=(const WakeNotificationSource&) = delete;

  void Close();
  int64_t id() const { return id_; }

 private:
  friend class WakeNotificationService;
  explicit WakeNotificationSource(int64_t id) : id_(id) {}
  int64_t id_;
  bool closed_ = false;
};

class WakeNotificationService {
 public:
  explicit WakeNotificationService(log::Logger logger);
  // Closes the service if it is still started.
  ~WakeNotificationService();
  WakeNotificationService(const WakeNotificationService&) = delete;
  WakeNotificationService& operator=(const WakeNotificationService&) = delete;

  // Starts receiving power events; returns once the notification thread is
  // registered. A second Start of the same instance does nothing.
  void Start();
  // Stops this instance; the last started instance to close removes the
  // registration and joins its thread.
  void Close();

  // Registers `callback` (process-wide, independent of Start); an empty
  // callback gives "invalid callback".
  base::Result<std::unique_ptr<WakeNotificationSource>> Register(OsWakeCallback callback);

 private:
  log::Logger logger_;
  bool active_ = false;
};

// Calls every registered callback (the entry of the notification thread).
void GoWakeNotification();

// Test hook: behaves as if the machine had just woken. False when no
// registration exists (no service is started).
bool InjectWakeForTesting();

// Whether the process-wide registration exists (tests).
bool WakeRegistrationActiveForTesting();

}  // namespace tavro::platform
