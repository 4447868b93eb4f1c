// The supervisor: brings the agent from process start to readiness and
// keeps its periodic work registered afterwards. It owns the task
// scheduler and the scheduled-scan tracker.
//
// Start-up is driven by the completion of one-shot tasks, one transition
// at a time on the supervisor's loop:
//   Starting (0)      built
//   Bootstrapped (1)  the bootstrap transition returned: "InitDefinitions"
//                     (and "InitAppUpdate" when unmanaged) registered, the
//                     scheduler started
//   Ready (2)         "InitDefinitions" completed: persisted tasks reloaded,
//                     default tasks registered, real-time protection
//                     switched on when its feature is active, tracker
//                     started, scheduler resumed
// The scheduler keeps once-task completions until they are taken, so the
// completion of "InitDefinitions" reaches the loop even when it comes
// before the loop waits for it.
//
// Afterwards it only reacts: to a change of the definitions-update period,
// to a wake from sleep, and to scan and schedule changes it passes on to
// the tracker. Wake handling and Stop exclude each other: once Stop has
// returned no wake handling runs, so nothing calls into services that the
// process closes after it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/agent/config.h"
#include "tavro/agent/handler.h"
#include "tavro/agent/scheduled_scan_tracker.h"
#include "tavro/agent/wake_notifier.h"
#include "tavro/scheduler/scheduler.h"
#include "tavro/services/core_services.h"

namespace tavro::agent {

enum class SupervisorState : int { kStarting = 0, kBootstrapped = 1, kReady = 2 };

// The definitions update period until the settings give a usable one (the
// settings' own default).
inline constexpr std::chrono::minutes kBuiltInDefinitionsInterval{30};

struct SupervisorOptions {
  // The supervisor's logger in place of the container's "core" service
  // logger (tests).
  std::optional<log::Logger> logger;
  // The clock of the scheduler, the tracker and the default schedules;
  // null: the system's.
  base::Clock* clock = nullptr;
  // Null: the platform's wake notifications.
  std::unique_ptr<WakeNotifier> wake;
  // The scheduler's periods (its clock and catch-up flag are set here).
  std::chrono::nanoseconds scheduler_cycle = std::chrono::seconds(60);
  std::chrono::nanoseconds scan_interval = std::chrono::seconds(10);
};

class Supervisor {
 public:
  // Fails with the error of the "core" logger or of the scheduler.
  static base::Result<std::unique_ptr<Supervisor>> New(const SupervisorConfig& config,
                                                       services::CoreServices* container,
                                                       SupervisorOptions options = {});
  // Stops and closes what is still running.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts wake notifications and the supervisor loop. Always succeeds.
  base::Error Start();
  // Ends the loop (a transition in progress is finished first) and wake
  // handling; returns when both have ended.
  void Stop();
  // Closes the tracker, then the scheduler (which waits for its runs).
  base::Error Close();

  SupervisorState State() const { return static_cast<SupervisorState>(state_.load()); }
  ::services::ScheduledScanInfo GetScheduledScanInfo() const { return tracker_->GetInfo(); }

  // A scheduled scan was added or removed.
  void OnScheduledScansChanged() { tracker_->OnScanChanged(); }
  // A live scan's new state (1 running, 2 suspended).
  void OnScanStateChanged(const std::string& scan_id, int state) { tracker_->OnStateChanged(scan_id, state); }
  // The general options were stored: re-registers "UpdateDefinitions" when
  // its period changed.
  void OnGeneralOptionsChanged();

  // Points the handlers' seams at this supervisor.
  void Wire(HandlerDeps& deps);

  scheduler::Scheduler& Scheduler() { return *scheduler_; }
  // The period "UpdateDefinitions" is registered with; zero until then.
  std::chrono::nanoseconds DefinitionsInterval() const;
  // Runs the wake handling as the notifier would (tests).
  void OnWakeForTesting() { OnWake(); }

 private:
  Supervisor(const SupervisorConfig& config, services::CoreServices* container, const log::Logger& logger,
             base::Clock* clock);

  void Loop();
  base::Error RunTransition(const scheduler::TaskEvent& ev);
  base::Error OnBootstrapDone();
  base::Error OnInitDefinitionsDone();
  base::Error ScheduleDefaultTasks();
  void OnWake();
  // Calls ToggleFeature for real-time protection in process.
  base::Error ToggleAp(bool active);
  // The definitions update period the settings ask for; interval_mu_ held.
  std::chrono::nanoseconds ConfiguredInterval() const;

  const SupervisorConfig config_;
  services::CoreServices* const container_;
  const log::Logger logger_;
  base::Clock* const clock_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  std::unique_ptr<ScheduledScanTracker> tracker_;
  std::unique_ptr<WakeNotifier> wake_;

  std::atomic<int> state_{static_cast<int>(SupervisorState::kStarting)};
  mutable std::mutex interval_mu_;
  std::chrono::nanoseconds def_interval_{0};

  // Held by wake handling and by Stop: they never overlap.
  std::mutex wake_mu_;
  bool stopped_ = false;

  base::Context done_;
  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool stop_called_ = false;
  bool closed_ = false;
  // Declared last: joined first.
  std::thread loop_;
};

}  // namespace tavro::agent
