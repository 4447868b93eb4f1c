/*
 * Carries out the gateway's orders to uninstall or shut down the agent and to restart the device.
 * Uninstall and shutdown share one work class that reports a final status, saves the state and
 * runs a configured command in the calling thread. A restart is announced and then handed to a
 * PendingRestart, which waits and runs the program on a separate thread. The restart work items of
 * one table share that object, and the table's close hook shuts it.
 */
#include "tavro/cloud/work/lifecycle_work.h"

#include <mutex>
#include <system_error>
#include <thread>

#include "tavro/services/app_update_plugin.h"
#include "tavro/services/schema/schema.h"

namespace tavro::cloud {
namespace {

// What sets uninstall apart from shutdown besides the command: the status reported to the gateway
// and the log messages.
struct LifecycleTexts {
  gw::AgentStatus final_status;
  const char* start;
  const char* heartbeat_failed;
  const char* execute;
  const char* start_failed;
  const char* failed;
};

constexpr LifecycleTexts kUninstall = {gw::UNINSTALLED,          "starting agent uninstall", "failed to send uninstall heartbeat",
                              "execute uninstall",      "uninstall failed to start", "uninstall failed"};
constexpr LifecycleTexts kShutdown = {gw::SHUTDOWN,
                             "issuing agent shutdown command",
                             "failed to send shutdown heartbeat",
                             "execute agent shutdown",
                             "agent shutdown failed to start",
                             "agent shutdown failed"};

bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// Uninstall and shutdown: the final status, then the command, which is
// expected to end this process.
class EndAgentWork : public Work {
 public:
  EndAgentWork(const LifecycleTexts& texts, bool uninstall, std::shared_ptr<platform::CommandRunner> runner, log::Logger logger)
      : t_(texts), uninstall_(uninstall), runner_(std::move(runner)), logger_(std::move(logger)) {}

  // Each return carries an error, since coming back at all means the agent is still running.
  base::Error Execute(GatewayClient& client, AgentState& state, services::CoreServices& core) override {
    logger_.Info(t_.start);
    std::string program;
    // Without the plugin `program` stays empty and is turned down by the absolute path check
    // below.
    if (core.AppUpdate()) {
      const services::AppUpdateConfig c = core.AppUpdate()->Config().config;
      program = uninstall_ ? c.uninst_cmd : c.shutdown_cmd;
    }
    // A gateway that cannot be reached must not keep the agent alive, so this failure is logged
    // and the command still runs.
    if (base::Error err = SendFinalAgentStatus(t_.final_status, client, state, core)) {
      logger_.Error(t_.heartbeat_failed, {err});
    }
    // The command may end the process before the work list's one save.
    state.Flush();
    log::Field args = log::Field::Json("args", "[]");
    logger_.Debug(t_.execute, {{"path", program}, args});
    if (!IsAbsolute(program)) {
      base::Error err = base::Errorf("start %s: not an absolute path", program.c_str());
      logger_.Error(t_.start_failed, {err, {"path", program}, args});
      return err;
    }
    std::string output;
    // Blocks until the command ends. A start error means it did not run; otherwise it ran, and
    // even a clean exit counts as a failure below, because this process outlived it.
    base::Error err = runner_->Run(program, {}, &output);
    if (platform::IsStartError(err)) {
      logger_.Error(t_.start_failed, {err, {"path", program}, args});
      return err;
    }
    // Still here: the command ended without ending the agent.
    logger_.Error(t_.failed, {err, {"path", program}, args});
    return base::Error::New(t_.failed);
  }

 private:
  // A reference, so the texts must outlive the work; kUninstall and kShutdown have static storage.
  const LifecycleTexts& t_;
  bool uninstall_;
  std::shared_ptr<platform::CommandRunner> runner_;
  log::Logger logger_;
};

// The one restart this client has scheduled. A later order replaces it
// (the gateway's last word counts), so orders in any number hold at most
// one thread; Close cancels it.
class PendingRestart {
 public:
  explicit PendingRestart(StartThread start) : start_(std::move(start)) {}
  ~PendingRestart() { Close(); }

  // Replaces the pending restart with `run`, called with the cancellation
  // of the new one. Fails when the client is closed or no thread starts.
  base::Error Schedule(std::function<void(const base::Context&)> run) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return base::Error::New("cloud client closed");
    // The old thread is joined before the new one starts, which keeps the count at one. If the
    // start below then fails, the old restart is gone and `thread_` is not joinable, so a later
    // Schedule works normally.
    EndLocked();
    // A fresh context for each restart: the one just cancelled would make the new thread give up
    // at once. The thread gets a copy that shares its cancellation with `cancel_`.
    base::Context cancel;
    base::Result<std::thread> t = start_([run = std::move(run), cancel] { run(cancel); });
    if (!t.ok()) return t.error();
    cancel_ = cancel;
    thread_ = std::move(*t);
    return {};
  }
  // Leaves `closed_` set, so later orders are refused. Calling it again is harmless, as the
  // destructor does after the close hook: no thread is left to join.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    EndLocked();
  }

 private:
  // The caller holds `mu_`. Cancelling first wakes a waiting thread, so the join is short; without
  // it the join would last for the rest of the delay. A command already running is not cancelled,
  // and the join waits for it. The restart thread does not take `mu_`, so joining under the lock
  // cannot deadlock.
  void EndLocked() {
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
  }
  StartThread start_;
  std::mutex mu_;
  bool closed_ = false;
  base::Context cancel_;
  std::thread thread_;
};

class RestartWork : public Work {
 public:
  RestartWork(gw::DelayNotification params, const LifecycleOptions& o, std::shared_ptr<PendingRestart> pending,
              log::Logger logger)
      : notification_(params.notification()),
        wait_(RestartWait(params.delay())),
        options_(o),
        pending_(std::move(pending)),
        logger_(std::move(logger)) {}

  // Success means that the restart is scheduled. What becomes of the command later shows up in the
  // log alone.
  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices& core) override {
    logger_.Info("restart prompt", {{"msg", notification_}, {"delay", static_cast<int64_t>(wait_.count())}});
    base::Clock* clock = options_.clock ? options_.clock : &base::Clock::System();
    // The agent configuration may name another restart program.
    std::string program = options_.restart_program;
    if (core.AppUpdate() && !core.AppUpdate()->Config().config.restart_cmd.empty()) {
      program = core.AppUpdate()->Config().config.restart_cmd;
    }
    // The event is submitted before the restart is scheduled and its result is ignored, so a
    // failed announcement does not hold up the restart.
    if (core.Activity()) {
      auto e = std::make_shared<::services::ActivityEvent>();
      e->mutable_observer()->set_kind(::services::ActivityEvent_ObserverKind_ActivityOp);
      e->set_action(::services::ActivityEvent_Action_Restart);
      e->set_outcome(::services::ActivityEvent_Outcome_Allowed);
      e->set_completion(::services::ActivityEvent_Completion_Prompt);
      e->mutable_target()->set_kind(::services::ActivityEvent_ObjectKind_System);
      (*e->mutable_data())["msg"] = notification_;
      e->set_at(clock->Now().Unix());
      (void)core.Activity()->Submit(std::move(e));
    }
    // The thread owns copies of all it uses; a cancelled wait runs nothing.
    base::Error err = pending_->Schedule([wait = wait_, runner = options_.runner, program, clock,
                                          logger = logger_](const base::Context& cancel) {
      // A zero wait skips the sleep. The check on the next line then covers a cancellation that
      // came before the thread got going, or just as the sleep ended.
      if (wait.count() > 0 && !clock->Sleep(wait, &cancel)) return;
      if (cancel.Cancelled()) return;
      logger.Info("executing restart command");
      std::string output;
      // The path is checked on the thread, after the wait, so an empty or relative program is
      // logged here and not returned by Execute.
      base::Error err = IsAbsolute(program) ? runner->Run(program, {"-r", "now"}, &output)
                                            : base::Errorf("start %s: not an absolute path", program.c_str());
      if (err) {
        logger.Error("restart command failed", {err, {"output", output}});
      } else {
        logger.Info("restart command executed");
      }
    });
    if (err) {
      logger_.Error("restart command not scheduled", {err});
      return err;
    }
    logger_.Info("restart command scheduled");
    return {};
  }

 private:
  std::string notification_;
  std::chrono::seconds wait_;
  LifecycleOptions options_;
  std::shared_ptr<PendingRestart> pending_;
  log::Logger logger_;
};

}  // namespace

// std::thread reports a failed start by throwing; turning that into a Result lets Schedule hand it
// back as the order's error.
base::Result<std::thread> StartStdThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    // Out of threads or process ids: the order fails, the agent goes on.
    return base::Errorf("start restart thread: %s", e.what());
  }
}

// A delay of 300 gives 300 + 15 = 315 seconds; -20 gives -5, which is raised to 0. The sum is made
// in std::chrono::seconds, which is wider than 32 bits, so the largest delay does not overflow.
std::chrono::seconds RestartWait(int32_t delay) {
  std::chrono::seconds wait = std::chrono::seconds(delay) + kRestartGrace;
  return wait.count() > 0 ? wait : std::chrono::seconds(0);
}

void RegisterLifecycleWork(WorkTable& table, LifecycleOptions options) {
  // The default runner must be in place before the factories below copy it; the same goes for
  // `start_thread` and the PendingRestart built from it.
  if (!options.runner) {
    options.runner = std::make_shared<platform::SpawnCommandRunner>(platform::SpawnCommandRunner::kDefaultOutputLimit,
                                                                    std::chrono::nanoseconds(0),
                                                                    /*new_session=*/true);
  }
  auto runner = options.runner;
  // This factory ignores the item, so a null one still uninstalls, whereas the shutdown factory
  // refuses it.
  table.Register(gw::UNINSTALL_AGENT, [runner](const gw::AgentWork*, const log::Logger& logger)
                                          -> base::Result<std::unique_ptr<Work>> {
    return std::unique_ptr<Work>(new EndAgentWork(kUninstall, true, runner, logger));
  });
  table.Register(gw::SHUTDOWN_AGENT, [runner](const gw::AgentWork* item, const log::Logger& logger)
                                         -> base::Result<std::unique_ptr<Work>> {
    if (item == nullptr) {
      logger.Warn("invalid work item");
      return ErrInvalidParamCount();
    }
    return std::unique_ptr<Work>(new EndAgentWork(kShutdown, false, runner, logger));
  });
  if (!options.start_thread) options.start_thread = StartStdThread;
  // Shared by the close hook, the factory and each RestartWork, so that a new order finds the
  // pending one and replaces it.
  auto pending = std::make_shared<PendingRestart>(options.start_thread);
  table.OnClose([pending] { pending->Close(); });
  table.Register(gw::RESTART_DEVICE, [options, pending](const gw::AgentWork* item, const log::Logger& logger)
                                         -> base::Result<std::unique_ptr<Work>> {
    base::Result<gw::DelayNotification> p = DecodeParams<gw::DelayNotification>(item, logger, "invalid restart message");
    if (!p.ok()) return p.error();
    return std::unique_ptr<Work>(new RestartWork(*p, options, pending, logger));
  });
}

}  // namespace tavro::cloud
