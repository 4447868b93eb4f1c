/*
 * Fans one system wake out to a process-wide table of callbacks. Services share one counted
 * monitor, which the first Start builds and the last Close destroys, while Register fills the
 * table whether or not a monitor exists. On a wake the monitor runs GoWakeNotification, which
 * copies the table and calls the copies. Two mutexes split the state: lifecycle_mu covers the
 * count, the monitor and each service's active_, and table_mu covers the callbacks and their ids.
 */
#include "core/platform/wake_notification.h"

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "compat/sleep_wake.h"

namespace tavro::platform {
namespace {

struct WakeState {
  // Serialises Start and Close of every instance.
  std::mutex lifecycle_mu;
  int started = 0;
  std::unique_ptr<compat::SleepWakeMonitor> monitor;

  std::mutex table_mu;
  // Ordered by id, so a wake calls the callbacks in the order they were registered. The shared
  // pointers let a running wake keep a callback that is being removed.
  std::map<int64_t, std::shared_ptr<const OsWakeCallback>> callbacks;
  int64_t next_id = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
};

WakeState& State() {
  static WakeState s;
  return s;
}

void Unregister(int64_t id) {
  auto& s = State();
  // Declared ahead of the lock so that it is destroyed after the unlock: a capture whose
  // destructor closes another source would otherwise lock table_mu twice on one thread.
  std::shared_ptr<const OsWakeCallback> cb;
  {
    std::lock_guard<std::mutex> lock(s.table_mu);
    auto it = s.callbacks.find(id);
    if (it == s.callbacks.end()) return;
    cb = std::move(it->second);
    s.callbacks.erase(it);
  }
  // The callback's captures are released outside the lock.
}

}  // namespace

WakeNotificationSource::~WakeNotificationSource() { Close(); }

void WakeNotificationSource::Close() {
  if (!closed_) {
    closed_ = true;
    Unregister(id_);
  }
}

WakeNotificationService::WakeNotificationService(log::Logger logger) : logger_(std::move(logger)) {}

WakeNotificationService::~WakeNotificationService() { Close(); }

void WakeNotificationService::Start() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.lifecycle_mu);
  if (active_) return;
  logger_.Debug("starting wake notification service");
  if (++s.started == 1) {
    logger_.Info("registering for sleep notifications");
    s.monitor = std::make_unique<compat::SleepWakeMonitor>(GoWakeNotification);
  }
  active_ = true;
}

void WakeNotificationService::Close() {
  auto& s = State();
  std::unique_ptr<compat::SleepWakeMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(s.lifecycle_mu);
    if (!active_) return;
    logger_.Debug("stopping wake notification service");
    // With two services started the count goes 2, 1, 0, and only the step to 0 takes the monitor.
    if (--s.started <= 0) {
      s.started = 0;
      logger_.Debug("unregistering from sleep notifications");
      monitor = std::move(s.monitor);
    }
    active_ = false;
    // Joined under the lock, so a Start that follows builds a new thread
    // only once the old one is gone.
    monitor.reset();
  }
}

base::Result<std::unique_ptr<WakeNotificationSource>> WakeNotificationService::Register(OsWakeCallback callback) {
  if (!callback) return base::Error::New("invalid callback");
  auto& s = State();
  int64_t id;
  {
    std::lock_guard<std::mutex> lock(s.table_mu);
    id = ++s.next_id;
    s.callbacks[id] = std::make_shared<const OsWakeCallback>(std::move(callback));
  }
  logger_.Debug("wake source registered", {{"id", id}});
  // Plain new, because the constructor is private and make_unique is not a friend.
  return std::unique_ptr<WakeNotificationSource>(new WakeNotificationSource(id));
}

void GoWakeNotification() {
  auto& s = State();
  // A source closed after this copy is made is still called in this wake; one registered after it
  // waits for the next.
  std::vector<std::shared_ptr<const OsWakeCallback>> callbacks;
  {
    std::lock_guard<std::mutex> lock(s.table_mu);
    for (const auto& [id, cb] : s.callbacks) callbacks.push_back(cb);
  }
  // Outside the lock: a callback may register or close sources.
  for (const auto& cb : callbacks) (*cb)();
}

bool InjectWakeForTesting() {
  auto& s = State();
  // Held through the call so that no Close can destroy the monitor meanwhile.
  std::lock_guard<std::mutex> lock(s.lifecycle_mu);
  if (!s.monitor) return false;
  s.monitor->InjectWake();
  return true;
}

bool WakeRegistrationActiveForTesting() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.lifecycle_mu);
  return s.monitor != nullptr;
}

}  // namespace tavro::platform
