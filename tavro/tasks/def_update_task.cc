/*
 * Updates the definitions by following a sync's events, and records the outcome in the settings
 * and as activity events. PreExec must come first: it stores the services and the permitted lag
 * and decides whether the run is wanted. Execute then lets one run at a time into Run, which
 * announces the start, reads events and passes an update to Install. Complete closes a run by
 * saving the feature status and sending the closing event. Location and Type are what survives
 * between runs, through WriteState and ReadState.
 */
#include "tavro/tasks/def_update_task.h"

#include <charconv>
#include <mutex>

#include "tavro/services/plugins/ap_reset.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/settings_manager.h"
#include "tavro/storage/record.h"

namespace tavro::tasks {
namespace {

using ::services::ActivityEvent;

// At most one definitions update at a time in the process, whatever its id:
// a user's request beside the periodic run returns at once.
std::mutex def_update_lock;
// Guarded by def_update_lock, which is held just while the flag changes. A listener that starts
// another update during a run therefore gets a quick return and not a deadlock.
bool def_update_running = false;

bool AcquireDefUpdate() {
  std::lock_guard<std::mutex> lock(def_update_lock);
  if (def_update_running) return false;
  def_update_running = true;
  return true;
}

void ReleaseDefUpdate() {
  std::lock_guard<std::mutex> lock(def_update_lock);
  def_update_running = false;
}

// The whole text must be a number that fits an int: "42" gives 42, while "42%", "+42", an empty
// text and an overflow give nullopt.
std::optional<int> ParseInt(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The boolean forms a sync writes ("true", "1", ...); nullopt for others.
std::optional<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return std::nullopt;
}

}  // namespace

base::Result<std::unique_ptr<DefUpdateTask>> NewDefUpdateTask(const std::string& location, services::SyncType type) {
  if (location.empty()) return base::Error::New("invalid argument");
  auto t = std::make_unique<DefUpdateTask>();
  t->Location = location;
  t->Type = type;
  return t;
}

void DefUpdateTask::WriteState(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Location");
  w.String(Location);
  w.Key("Type");
  w.Int(Type);
  w.EndObject();
}

// A key that is absent leaves its field as it was, and a wrong type stops the read with an error.
// The keys must stay equal to those in WriteState, or stored tasks lose their settings.
base::Error DefUpdateTask::ReadState(const nlohmann::json& j) {
  if (auto it = j.find("Location"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, Location));
  if (auto it = j.find("Type"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, Type));
  return {};
}

base::Result<bool> DefUpdateTask::PreExec(services::CoreServices* core, const log::Logger& logger, ActivityOutbox&) {
  if (core == nullptr) return base::Error::New("invalid arg");
  core_ = core;
  logger_ = logger;
  bcast_ = core->Activity();
  services::SettingsManager* settings = core->Settings();
  if (settings == nullptr) return base::Error::New("invalid arg");
  // Read once per run; Complete uses it to judge the age of the definitions.
  max_lag_ = settings->GetMaxDefLag();
  // Initial and on-demand syncs run even when the feature is switched off; other types need an
  // active status, and having no status counts as inactive.
  if (Type == services::SyncInitial || Type == services::SyncOnDemand) return true;
  std::optional<::services::FeatureStatus> st = settings->GetFeatureStatus(::services::DefUpdate);
  if (!st.has_value() || !st->active()) {
    logger_.Info("skipping execution (not active)");
    return false;
  }
  return true;
}

base::Error DefUpdateTask::Execute(const base::Context& ctx) {
  if (core_ == nullptr || core_->Settings() == nullptr || core_->Update() == nullptr) {
    return base::Error::New("invalid arg");
  }
  if (!AcquireDefUpdate()) {
    logger_.Info("another definitions update running");
    return {};
  }
  // Run has many returns, and they all come back here, so the flag is cleared in one place.
  base::Error err = Run(ctx);
  ReleaseDefUpdate();
  return err;
}

base::Error DefUpdateTask::Run(const base::Context& parent) {
  services::SettingsManager& settings = *core_->Settings();
  const services::DefVersionInfo installed = settings.DefVersion();
  logger_.Info("running def update",
               {{"ver", installed.version}, {"last", installed.timestamp}, {"max_lag", static_cast<int64_t>(max_lag_.count())}});
  // Cancelled when the run ends, whichever way: a sync whose events are no
  // longer read ends then. The scheduler's close cancels it too.
  base::Context ctx = base::Context::WithCancel(parent);
  struct CancelOnExit {
    base::Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{ctx};

  // Taken before anything is installed, because Install changes the recorded version and the
  // closing event must still name the old one as its source.
  const std::string before = settings.DefVersion().version;
  SendEvent(true, false, before, std::nullopt);

  base::Result<services::SyncEvents> sync = core_->Update()->Sync(ctx, Location, Type);
  if (!sync.ok()) {
    // The start was already announced, so a sync that cannot begin still gets its closing event.
    // The progress status has not been set yet and needs no reset.
    Complete(before, std::nullopt, sync.error());
    return sync.error();
  }
  settings.SetDefUpdateStatus(true, 0);
  // Ends the running status on each return below, including failed ones. It is declared after
  // cancel_on_exit, so the status is reset before the context is cancelled.
  struct StatusOnExit {
    services::SettingsManager& s;
    ~StatusOnExit() { s.SetDefUpdateStatus(false, 100); }
  } status_on_exit{settings};

  base::Error run_err;
  std::optional<std::string> new_version;
  while (std::optional<services::SyncEvent> ev = sync->Receive(&ctx)) {
    switch (ev->Type) {
      case services::UpdateEventProgress:
        // Text that is not a whole number is skipped, and the last progress stays shown.
        if (std::optional<int> p = ParseInt(ev->Arg1)) settings.SetDefUpdateStatus(true, *p);
        break;
      // An update ends the run: its installation decides the result, and later events of the sync
      // are not read.
      case services::UpdateEventUpdates: {
        base::Error err = Install(*ev);
        logger_.Debug("done");
        Complete(before, ev->Arg1, err);
        return err;
      }
      case services::UpdateEventEnd: {
        logger_.Debug("update complete", {{"success", ev->Arg1}, {"reason", ev->Arg2}});
        // Just an explicit false form fails the run: "0" or "False" gives an error with Arg2 as
        // its text, while "1" or text that ParseBool does not know counts as success.
        if (ParseBool(ev->Arg1) == std::optional<bool>(false)) run_err = base::Error::New(ev->Arg2);
        Complete(before, new_version, run_err);
        // Leaves the switch and not the loop, which goes on until Receive returns nothing.
        break;
      }
      default:
        break;
    }
  }
  // The scheduler closing while the sync still runs: a run that never saw
  // its end is a failed one.
  if (parent.Cancelled() && !sync->Closed()) {
    run_err = parent.Err();
    Complete(before, new_version, run_err);
  }
  return run_err;
}

// Arg1 is the version, Arg2 the path the scanner loads and Arg3 the folder name for the store. The
// scanner switches first, and if it fails or is absent the method returns with the recorded
// version and the store untouched, so the settings do not name definitions that the scanner
// refused.
base::Error DefUpdateTask::Install(const services::SyncEvent& ev) {
  logger_.Debug("updates installed", {{"version", ev.Arg1}, {"path", ev.Arg2}});
  if (services::ScanPlugin* scan = core_->Scan(); scan != nullptr) {
    if (base::Error err = scan->SwitchDb(ev.Arg2)) {
      logger_.Error("failed to switch db", {err});
      return err;
    }
  } else {
    base::Error err = base::Error::New("scan plugin not available");
    logger_.Error("failed to switch db", {err});
    return err;
  }
  (void)services::ApResetState(services::RequestContext::Local(), *core_, logger_);
  base::Error run_err;
  // An error here does not end the method; the store is still switched when the event names a
  // folder.
  if (base::Error err = core_->Settings()->SetDefVersion(ev.Arg1, ev.At)) {
    logger_.Error("failed to set current def version", {err});
    run_err = err;
  }
  // A folder the event names becomes current in the store, whatever the
  // sync type; the folder already in place at start-up comes without a
  // name and needs nothing.
  if (!ev.Arg3.empty()) {
    services::UpdatePlugin& update = *core_->Update();
    run_err = update.SwitchDb(Location, ev.Arg3);
    if (run_err) {
      logger_.Error("failed to sync def state", {run_err});
    } else {
      // Compacts once the switch has succeeded, so a failed switch leaves the store's folders as
      // they are.
      run_err = update.Compact(Location);
      if (run_err) logger_.Error("failed to compact db", {run_err});
    }
  }
  return run_err;
}

void DefUpdateTask::Complete(const std::string& before, const std::optional<std::string>& installed,
                             const base::Error& err) {
  services::SettingsManager& settings = *core_->Settings();
  ::services::FeatureStatus st;
  // Starts from the saved status so that fields not set below keep their values; if there is none,
  // a new active one is made.
  if (std::optional<::services::FeatureStatus> cur = settings.GetFeatureStatus(::services::DefUpdate)) {
    st = *cur;
  } else {
    st.set_feature(::services::DefUpdate);
    st.set_active(true);
  }
  if (err) {
    logger_.Error("update failed", {err});
    const services::DefVersionInfo now_installed = settings.DefVersion();
    // Young definitions keep the feature unflagged through a failed update.
    if (now_installed.version == "0" || now_installed.timestamp.Add(max_lag_) < clock().Now()) {
      st.set_error(true);
      st.set_reason(err.Text());
    }
  } else {
    st.set_error(false);
    st.set_reason("");
  }
  (void)settings.SetFeatureStatus(st);
  // Sent after the status is saved, so a listener that reads the settings finds the new state. The
  // event reports a failure even when the feature was left unflagged.
  SendEvent(false, static_cast<bool>(err), before, installed);
}

// A start event passes failed as false and so carries the outcome Succeeded; readers must look at
// the action to tell it from a finished run. An empty before leaves out the source, and a missing
// installed leaves out the target.
void DefUpdateTask::SendEvent(bool started, bool failed, const std::string& before,
                              const std::optional<std::string>& installed) {
  ActivityEvent ev;
  ev.mutable_observer()->set_kind(ActivityEvent::DefUpdateOp);
  ev.mutable_observer()->set_id("DefUpdateOp");
  ev.set_action(started ? ActivityEvent::Started : ActivityEvent::Completed);
  ev.set_outcome(failed ? ActivityEvent::Failed : ActivityEvent::Succeeded);
  ev.set_completion(ActivityEvent::Prompt);
  if (!before.empty()) {
    ev.mutable_source()->set_kind(ActivityEvent::Version);
    ev.mutable_source()->set_id(before);
  }
  if (installed.has_value()) {
    ev.mutable_target()->set_kind(ActivityEvent::Version);
    ev.mutable_target()->set_id(*installed);
  }
  ev.set_at(clock().Now().Unix());
  Publish(bcast_, std::move(ev));
}

}  // namespace tavro::tasks
