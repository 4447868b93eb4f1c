/*
 * Runs the agent's life cycle on one background thread: it bootstraps, waits for the first
 * definitions task to finish, then schedules the recurring work and turns active protection back
 * on if its status says so. New builds the scheduler, scan tracker and wake notifier; Start
 * launches Loop, which turns completion events into transitions; Stop ends the thread, and Close
 * then shuts the tracker and scheduler. Wake notifications and option changes come in from outside
 * that thread, so wake_mu_ and interval_mu_ guard what they share with it.
 */
#include "tavro/agent/supervisor.h"

#include "base/duration.h"
#include "core/log/service.h"
#include "tavro/scheduler/local_time.h"
#include "tavro/scheduler/schedule.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/settings_manager.h"
#include "tavro/tasks/app_update_task.h"
#include "tavro/tasks/def_update_task.h"
#include "tavro/tasks/prune_tasks.h"

namespace tavro::agent {
namespace {

// Never registered as a task: Loop makes up an event with this id to run the first transition.
constexpr const char* kBootstrap = "Bootstrap";
// The "Init" at the start of this id and the next is matched by the filter passed to
// LoadDeferredTasks, so a renamed task must keep it to stay covered.
constexpr const char* kInitDefinitions = "InitDefinitions";
constexpr const char* kInitAppUpdate = "InitAppUpdate";
constexpr const char* kUpdateApp = "UpdateApp";
constexpr const char* kUpdateDefinitions = "UpdateDefinitions";
constexpr std::chrono::hours kAppUpdatePeriod{24};

// Fields of a feature status for the log.
std::string StatusText(const std::optional<::services::FeatureStatus>& fs) {
  if (!fs) return "none";
  return fs->ShortDebugString();
}

}  // namespace

// Builds all parts but starts none. An explicit logger in `options` wins; otherwise the container
// must provide a log service, and its absence is an error.
base::Result<std::unique_ptr<Supervisor>> Supervisor::New(const SupervisorConfig& config,
                                                          services::CoreServices* container,
                                                          SupervisorOptions options) {
  if (container == nullptr) return base::Error::New("invalid parameter");
  log::Logger core;
  if (options.logger) {
    core = *options.logger;
  } else {
    if (container->Log() == nullptr) return base::Error::New("core not configured");
    base::Result<log::Logger> l = container->Log()->ServiceLogger("core");
    if (!l.ok()) return l.error();
    core = *l;
  }
  scheduler::SchedulerOptions so;
  so.clock = options.clock;
  so.cycle = options.scheduler_cycle;
  so.scan_interval = options.scan_interval;
  // The catch-up option is read once, here, and handed to the scheduler at construction.
  if (container->Settings() != nullptr) {
    so.run_catchup = container->Settings()->GetScheduledScansOptions().runcatchup();
  }
  base::Result<std::unique_ptr<scheduler::Scheduler>> sched =
      scheduler::Scheduler::New(container, core, so);  // it adds "comp" = "scheduler" itself
  if (!sched.ok()) return sched.error();

  std::unique_ptr<Supervisor> s(
      new Supervisor(config, container, core.With("comp", "supervisor"), options.clock));
  s->scheduler_ = std::move(*sched);
  // The tracker gets a plain pointer to the scheduler, so the scheduler has to be in place first
  // and be closed last.
  s->tracker_ =
      std::make_unique<ScheduledScanTracker>(s->scheduler_.get(), container->Activity(), s->logger_, s->clock_);
  s->wake_ = options.wake ? std::move(options.wake) : std::make_unique<PlatformWakeNotifier>(s->logger_);
  return s;
}

// `container` is not owned and is used until Stop has returned. A null clock means the system
// clock.
Supervisor::Supervisor(const SupervisorConfig& config, services::CoreServices* container,
                       const log::Logger& logger, base::Clock* clock)
    : config_(config),
      container_(container),
      logger_(logger),
      clock_(clock != nullptr ? clock : &base::Clock::System()) {}

Supervisor::~Supervisor() {
  // Stop goes first because Loop and OnWake use the tracker and scheduler that Close shuts down.
  // Both calls do nothing when already made.
  Stop();
  (void)Close();
}

// Can take effect once: a second call, or one after Stop, returns success and starts nothing.
base::Error Supervisor::Start() {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  if (started_ || stop_called_) return {};
  started_ = true;
  logger_.Debug("supervisor starting");
  // Comes before the thread, since the first thing Loop does is register with the notifier.
  wake_->Start();
  loop_ = std::thread([this] { Loop(); });
  return {};
}

// Must not be called from the loop thread or from a transition, because it joins that thread.
void Supervisor::Stop() {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  if (stop_called_) return;
  stop_called_ = true;
  // Wakes Loop from either place where it blocks, Receive or Wait; a transition already running is
  // finished before the join returns.
  done_.Cancel();
  if (loop_.joinable()) loop_.join();
  // A wake handling in progress finishes first; none starts afterwards.
  std::lock_guard<std::mutex> w(wake_mu_);
  stopped_ = true;
}

base::Error Supervisor::Close() {
  std::lock_guard<std::mutex> l(lifecycle_mu_);
  if (closed_) return {};
  closed_ = true;
  logger_.Debug("supervisor closing");
  // The tracker goes first, as it still points to the scheduler.
  tracker_->Close();
  scheduler_->Close();
  return {};
}

std::chrono::nanoseconds Supervisor::DefinitionsInterval() const {
  std::lock_guard<std::mutex> l(interval_mu_);
  return def_interval_;
}

// The callbacks capture `this`, and `scheduler` hands out a pointer the supervisor owns, so the
// supervisor must outlive every use of `deps`.
void Supervisor::Wire(HandlerDeps& deps) {
  deps.on_general_options_changed = [this](const ::services::GeneralOptions&, const ::services::GeneralOptions&) {
    OnGeneralOptionsChanged();
  };
  deps.on_scan_state_changed = [this](const std::string& id, int state) { OnScanStateChanged(id, state); };
  deps.on_scheduled_scans_changed = [this] { OnScheduledScansChanged(); };
  deps.scheduled_scan_info = [this] { return GetScheduledScanInfo(); };
  deps.scheduler = [this] { return scheduler_.get(); };
  deps.definitions_location = config_.defs;
}

void Supervisor::Loop() {
  std::unique_ptr<WakeNotifier::Registration> reg;
  base::Result<std::unique_ptr<WakeNotifier::Registration>> r = wake_->Register([this] { OnWake(); });
  if (r.ok()) {
    reg = std::move(*r);
  } else {
    // Not fatal: the loop goes on, only without reacting to wakeups.
    logger_.Error("failed to register wake notifications", {r.error()});
  }

  // Nothing is scheduled yet that could send an event, so the first transition is run by hand. If
  // it fails, the error is logged and the loop still waits for Stop.
  scheduler::TaskEvent boot;
  boot.Id = kBootstrap;
  if (base::Error err = RunTransition(boot)) logger_.Error("failed", {err, {"tid", kBootstrap}});

  for (;;) {
    std::optional<scheduler::TaskEvent> ev = scheduler_->TaskEvents().Receive(&done_);
    if (!ev.has_value()) {
      // Stopped, or the scheduler closed its events: wait for Stop.
      if (!done_.Cancelled()) done_.Wait();
      break;
    }
    // Recurring tasks also send events; only the completion of a one-time task can move the
    // supervisor on.
    if (ev->Type != scheduler::EventType::kOnceCompleted) continue;
    if (base::Error err = RunTransition(*ev)) logger_.Error("failed", {err, {"tid", ev->Id}});
  }

  // The registration is closed before the notifier that issued it.
  if (reg) reg->Close();
  wake_->Close();
}

// Ids without a transition count as success; the completion of InitAppUpdate ends here.
base::Error Supervisor::RunTransition(const scheduler::TaskEvent& ev) {
  if (ev.Id == kBootstrap) return OnBootstrapDone();
  if (ev.Id == kInitDefinitions) return OnInitDefinitionsDone();
  return {};
}

base::Error Supervisor::OnBootstrapDone() {
  logger_.Debug("bootstrap done");
  // Sets the state on every way out, errors included, and only after the return value, and with it
  // the scheduler's start, has been computed. It cannot overwrite kReady, because the next
  // transition runs later on this same thread.
  struct Mark {
    std::atomic<int>& state;
    ~Mark() { state.store(static_cast<int>(SupervisorState::kBootstrapped)); }
  } mark{state_};

  base::Result<std::unique_ptr<tasks::DefUpdateTask>> defs =
      tasks::NewDefUpdateTask(config_.defs, services::SyncInitial);
  if (!defs.ok()) return defs.error();
  logger_.Debug("scheduling scan init");
  // Both one-time tasks are registered before the scheduler starts. The completion of this one
  // leads to OnInitDefinitionsDone.
  TAVRO_RETURN_IF_ERROR(scheduler_->Register(kInitDefinitions, scheduler::NewScheduleOnce(), std::move(*defs)));
  if (!container_->IsManagedAgent()) {
    std::unique_ptr<tasks::AppUpdateTask> app = tasks::NewAppUpdateTask();
    if (app == nullptr) return base::Error::New("failed to build app update task");
    logger_.Debug("scheduling app update init");
    TAVRO_RETURN_IF_ERROR(scheduler_->Register(kInitAppUpdate, scheduler::NewScheduleOnce(), std::move(app)));
  }
  logger_.Debug("starting scheduler");
  return scheduler_->Start();
}

base::Error Supervisor::OnInitDefinitionsDone() {
  logger_.Debug("init threat def done, scheduling tasks");
  // Holds the scheduler while the task set is being built, so no new task runs before the rest are
  // in place.
  scheduler_->Suspend();
  // Runs on every way out, so a failed step below cannot leave the scheduler suspended. The
  // tracker starts before the scheduler resumes, and kReady is stored last.
  struct Ready {
    Supervisor& s;
    ~Ready() {
      s.tracker_->Start();
      s.scheduler_->Resume();
      s.state_.store(static_cast<int>(SupervisorState::kReady));
    }
  } ready{*this};

  // rfind from position 0 tests only the start of the id: "InitDefinitions" matches,
  // "UpdateDefinitions" does not. Loading comes before ScheduleDefaultTasks, which can then
  // register or revoke ids that were loaded.
  if (base::Error err = scheduler_->LoadDeferredTasks([](const std::string& id) { return id.rfind("Init", 0) == 0; })) {
    logger_.Error("failed to load deferred tasks", {err});
  }
  if (base::Error err = ScheduleDefaultTasks()) logger_.Error("failed to schedule default tasks", {err});

  if (services::SettingsManager* settings = container_->Settings()) {
    std::optional<::services::FeatureStatus> fs = settings->GetFeatureStatus(::services::ActiveProtection);
    // The outcome is kept in the feature's status by ToggleFeature itself.
    if (fs && fs->active()) (void)ToggleAp(true);
  }
  return {};
}

// The caller holds interval_mu_, as def_interval_ is read here without locking.
std::chrono::nanoseconds Supervisor::ConfiguredInterval() const {
  services::SettingsManager* settings = container_->Settings();
  if (settings == nullptr) return std::chrono::nanoseconds(0);
  // Minutes from a policy or a local caller: saturated before they become
  // nanoseconds (INT32_MAX minutes would wrap), and one that is not
  // positive keeps the interval in use.
  const int32_t minutes = settings->GetGeneralOptions().definitionupdate();
  // Before the first scheduling there is no interval in use, so the built-in one takes its place.
  // With 60 minutes in use, a configured 0 leaves 60 minutes.
  const std::chrono::nanoseconds in_use =
      def_interval_ > std::chrono::nanoseconds(0) ? def_interval_ : kBuiltInDefinitionsInterval;
  const base::DurationChoice c = base::ChooseDuration(std::chrono::minutes(minutes), in_use);
  if (c.kept) logger_.Warn(base::kNotPositiveKept, {{"interval", "definitionUpdate"}, {"configured", minutes}});
  return c.value;
}

// Stops at the first registration that fails, so the tasks after it are not scheduled; the caller
// logs the error and still becomes ready.
base::Error Supervisor::ScheduleDefaultTasks() {
  const scheduler::LocalFields now = scheduler::ToLocal(clock_->Now());
  // Uses the current local minute: a start at 14:37 puts the three prune tasks at 37 minutes past
  // each hour.
  const scheduler::Schedule hourly =
      scheduler::ScheduleBuilder().Hourly().Minutes({static_cast<unsigned>(now.minute)}).Build();

  logger_.Debug("scheduling quarantine prune");
  TAVRO_RETURN_IF_ERROR(scheduler_->Register("QuarantinePrune", hourly, std::make_shared<tasks::PruneQuarantineTask>()));
  logger_.Debug("scheduling scan history prune");
  TAVRO_RETURN_IF_ERROR(
      scheduler_->Register("ScanHistoryPrune", hourly, std::make_shared<tasks::PruneScanHistoryTask>()));
  logger_.Debug("scheduling ap history prune");
  TAVRO_RETURN_IF_ERROR(scheduler_->Register("ApHistoryPrune", hourly, std::make_shared<tasks::PruneApHistoryTask>()));

  if (container_->IsManagedAgent()) {
    // A managed agent does not update itself, so a task of this id that is already present is
    // taken out. Failure is only logged and the definitions task is still scheduled.
    if (base::Error err = scheduler_->Revoke(kUpdateApp)) logger_.Warn("failed to unregister app update task", {err});
  } else {
    logger_.Debug("scheduling app update");
    std::unique_ptr<tasks::AppUpdateTask> app = tasks::NewAppUpdateTask();
    if (app == nullptr) return base::Error::New("failed to build app update task");
    TAVRO_RETURN_IF_ERROR(scheduler_->Register(kUpdateApp, scheduler::NewSchedulePeriodic(kAppUpdatePeriod), std::move(app)));
  }

  logger_.Debug("scheduling definitions update");
  base::Result<std::unique_ptr<tasks::DefUpdateTask>> defs =
      tasks::NewDefUpdateTask(config_.defs, services::SyncScheduled);
  if (!defs.ok()) return defs.error();
  // Held through Register, so an option change arriving now waits until the task exists and can
  // then be found by Get.
  std::lock_guard<std::mutex> l(interval_mu_);
  def_interval_ = ConfiguredInterval();
  return scheduler_->Register(kUpdateDefinitions, scheduler::NewSchedulePeriodic(def_interval_), std::move(*defs));
}

void Supervisor::OnGeneralOptionsChanged() {
  // Serialised: two option changes may arrive together.
  std::lock_guard<std::mutex> l(interval_mu_);
  const std::chrono::nanoseconds interval = ConfiguredInterval();
  // An unchanged interval leaves the schedule alone, so edits to other general options do not
  // restart the period.
  if (interval == def_interval_) return;
  std::shared_ptr<tasks::Task> task = scheduler_->Get(kUpdateDefinitions);
  if (task == nullptr) {
    logger_.Error("failed to reschedule def update", {{"reason", "not found"}});
    return;
  }
  // Registers the same task object again under its id with a new period.
  if (base::Error err = scheduler_->Register(kUpdateDefinitions, scheduler::NewSchedulePeriodic(interval), task)) {
    logger_.Error("failed reschedule def update", {err});
    return;
  }
  // Updated only after Register succeeded. After a failure the old value stays, so the next option
  // change sees a difference and tries again.
  def_interval_ = interval;
  // The count is in nanoseconds: 60 minutes is logged as 3600000000000.
  logger_.Debug("def update rescheduled", {{"interval", static_cast<int64_t>(interval.count())}});
}

// Goes through the agent's own ToggleFeature under the local context. The response is ignored;
// callers that need the outcome read the feature status from the settings.
base::Error Supervisor::ToggleAp(bool active) {
  services::TavroAgentServer* agent = container_->Agent();
  if (agent == nullptr) return base::Error::New("agent not available");
  ::services::FeatureState req;
  req.set_feature(::services::ActiveProtection);
  req.set_active(active);
  ::services::Empty resp;
  return agent->ToggleFeature(services::RequestContext::Local(), req, &resp);
}

void Supervisor::OnWake() {
  std::lock_guard<std::mutex> w(wake_mu_);
  // Set by Stop under the same mutex, so a notification that arrives late does nothing.
  if (stopped_) return;
  const log::Logger log = logger_.With("comp", "wakemon");
  log.Info("system wakeup from sleep");
  log.Debug("refreshing next scheduled scan info");
  tracker_->OnScanChanged();

  log.Debug("verifying ap status");
  services::SettingsManager* settings = container_->Settings();
  if (settings == nullptr) return;
  std::optional<::services::FeatureStatus> fs = settings->GetFeatureStatus(::services::ActiveProtection);
  // Protection that is off, or has no status, is left off; only a feature marked active is
  // examined further.
  if (!fs || !fs->active()) {
    log.Debug("AP disabled", {{"fs", StatusText(fs)}});
    return;
  }
  services::ScanPlugin* scan = container_->Scan();
  // A missing scan plugin counts as unhealthy and leads to the reset below.
  if (scan != nullptr && scan->ApHealthy()) {
    log.Debug("ap healthy");
    return;
  }
  log.Warn("AP in unexpected state, resetting");

  // Turned off and on again. A failed stop is logged but does not prevent the start, so protection
  // is not left off for that reason.
  base::Error err = ToggleAp(false);
  fs = settings->GetFeatureStatus(::services::ActiveProtection);
  if (err || !fs || fs->active() || fs->error()) {
    log.Error("failed to stop AP", {err, {"fs", StatusText(fs)}});
  } else {
    log.Debug("stopped AP");
  }

  err = ToggleAp(true);
  fs = settings->GetFeatureStatus(::services::ActiveProtection);
  // The status alone is not enough: the plugin must also report that it is running. Without a
  // plugin this is false and the start is logged as failed.
  const bool running = scan != nullptr && scan->IsApRunning();
  if (err || !fs || !fs->active() || fs->error() || !running) {
    log.Error("failed to start AP", {err, {"fs", StatusText(fs)}, {"running", running}});
  } else {
    log.Debug("started AP");
  }
}

}  // namespace tavro::agent
