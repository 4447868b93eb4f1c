/*
 * Runs a user-scheduled scan against the local agent and reports it as activity events. PreExec
 * must come first: it checks the parameters, borrows the core's services and decides whether to
 * run. Execute then takes the running flag of the scan type, lets RunScan create and drive the
 * scan while a callback stream gathers threats and publishes progress, and asks the history
 * whether the scan really finished. Only a finished scan is remediated; after its end event a
 * Quick scan may go on to a Full one, which passes through the same Execute.
 */
#include "tavro/tasks/scheduled_scan_task.h"

#include <map>
#include <mutex>
#include <vector>

#include "core/platform/machine.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/stored_json.h"
#include "tavro/services/settings_manager.h"
#include "tavro/storage/record.h"

namespace tavro::tasks {
namespace {

using ::services::ActivityEvent;

// One running flag per guarded scan type (Quick and Full).
std::mutex sch_scan_lock;
// A flag instead of a held mutex, so a second run can turn away at once rather than wait for a
// scan to finish. Access needs sch_scan_lock.
std::map<int, bool> sch_scan_running;

bool Guarded(::services::ScanType type) { return type == ::services::Quick || type == ::services::Full; }

bool TryAcquire(::services::ScanType type) {
  if (!Guarded(type)) return true;
  std::lock_guard<std::mutex> lock(sch_scan_lock);
  // The first use of a type inserts false, so no entry has to be prepared beforehand.
  bool& running = sch_scan_running[type];
  if (running) return false;
  running = true;
  return true;
}

void Release(::services::ScanType type) {
  // Mirrors TryAcquire: a Custom scan took no flag, so there is none to give back.
  if (!Guarded(type)) return;
  std::lock_guard<std::mutex> lock(sch_scan_lock);
  sch_scan_running[type] = false;
}

enum class Stage { kInitializing, kSystem, kFilesystem };

const char* StageName(Stage s) {
  switch (s) {
    case Stage::kSystem:
      return "System";
    case Stage::kFilesystem:
      return "Filesystem";
    default:
      return "Initializing";
  }
}

// The stream the scan's events arrive on, inside ScanStart on the run's
// thread. It collects the threats to remediate and publishes a progress
// event at each stage change and every ten points in the file-system stage.
class ScheduledScanCallback final : public services::TavroAgent_ScanStartServer {
 public:
  ScheduledScanCallback(services::RequestContext ctx, ::services::ScanAction action, ActivityEvent tmpl,
                        services::ActivityBroadcaster* bcast)
      : ctx_(std::move(ctx)), action_(action), tmpl_(std::move(tmpl)), bcast_(bcast) {}

  const services::RequestContext& Context() const override { return ctx_; }

  // Handles one event in two independent steps: a threat is noted for remediation whatever the
  // stage, then the object type decides whether the stage moves and whether progress is published.
  // It returns no error, so it never asks the sender to stop.
  base::Error Send(const ::services::ScanEvent& ev) override {
    std::optional<ActivityEvent> out;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // An event that names a threat adds one action, with the event's id to find the threat again
      // and the configured primary action to apply to it.
      if (!ev.threat().empty()) {
        ::services::ScanRemediationRequest::Action a;
        a.set_eventid(ev.id());
        a.set_action(action_);
        actions_.push_back(std::move(a));
      }
      // Object types outside these two groups neither move the stage nor cause a progress event.
      const bool fs = ev.type() == ::services::File || ev.type() == ::services::Folder;
      const bool sys = ev.type() == ::services::Process || ev.type() == ::services::System;
      bool publish = false;
      switch (stage_) {
        case Stage::kInitializing:
          // The comma ties both assignments to the condition. Stages only move forward: file
          // events may skip the System stage, but a process event that arrives in the Filesystem
          // stage does not lead back.
          if (sys) stage_ = Stage::kSystem, publish = true;
          else if (fs) stage_ = Stage::kFilesystem, publish = true;
          break;
        case Stage::kSystem:
          if (fs) stage_ = Stage::kFilesystem, publish = true;
          break;
        case Stage::kFilesystem:
          // The step is measured from the last published value, not from fixed tens. After
          // publishing 23 the next event needs at least 33, and a jump from 23 to 90 gives one
          // event, not several.
          publish = fs && ev.progress() >= progress_ + 10;
          break;
      }
      if (publish) {
        progress_ = ev.progress();
        // The copy is completed under the lock, so the stage and progress in it belong together,
        // and is sent after the lock is released.
        out = tmpl_;
        (*out->mutable_data())["scanStage"] = StageName(stage_);
        (*out->mutable_data())["scanProgress"] = std::to_string(progress_);
      }
    }
    // Outside the lock: a listener may be slow or call back.
    if (out.has_value()) Publish(bcast_, std::move(*out));
    return {};
  }

  // Returns a copy taken under the lock. RunScan calls it once ScanStart has returned without
  // error.
  std::vector<::services::ScanRemediationRequest::Action> Actions() const {
    std::lock_guard<std::mutex> lock(mu_);
    return actions_;
  }

 private:
  const services::RequestContext ctx_;
  const ::services::ScanAction action_;
  const ActivityEvent tmpl_;
  services::ActivityBroadcaster* const bcast_;
  mutable std::mutex mu_;
  // Progress of the last published event; values that were not published are not kept.
  int32_t progress_ = 0;
  Stage stage_ = Stage::kInitializing;
  std::vector<::services::ScanRemediationRequest::Action> actions_;
};

}  // namespace

std::string ScanTypeName(::services::ScanType type) {
  switch (type) {
    case ::services::Quick:
      return "Quick";
    case ::services::Full:
      return "Full";
    case ::services::Custom:
      return "Custom";
    default:
      return std::to_string(static_cast<int>(type));
  }
}

base::Error CheckScanParams(const ::services::ScheduledScan& scan) {
  const base::Error invalid = base::Error::New("invalid scan arguments");
  if (!scan.has_id()) return invalid;
  const auto type = scan.id().type();
  // Applies to disabled scans too, whereas a Custom scan may lack locations as long as it is
  // disabled. A user can thus store an unfinished Custom scan but not enable it.
  if ((type == ::services::Quick || type == ::services::Full) && scan.location_size() > 0) return invalid;
  if (type == ::services::Custom && scan.enabled() && scan.location_size() == 0) return invalid;
  return {};
}

base::Result<std::unique_ptr<ScheduledScanTask>> NewScheduledScanTask(const ::services::ScheduledScan& scan) {
  // Refuses bad parameters before a task exists. PreExec checks them again, since a task filled by
  // ReadState does not come through here.
  TAVRO_RETURN_IF_ERROR(CheckScanParams(scan));
  auto t = std::make_unique<ScheduledScanTask>();
  t->Params = scan;
  return t;
}

void ScheduledScanTask::WriteState(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Params");
  (void)services::WriteStoredJson(&w, Params);
  w.Key("RunOnBattery");
  w.Bool(RunOnBattery);
  w.EndObject();
}

base::Error ScheduledScanTask::ReadState(const nlohmann::json& j) {
  // Missing or null Params are accepted here and leave the message empty. Such a task has no id,
  // so PreExec refuses it with "invalid scan arguments".
  if (auto it = j.find("Params"); it != j.end() && !it->is_null()) {
    TAVRO_RETURN_IF_ERROR(services::ReadStoredJson(*it, &Params));
  }
  if (auto it = j.find("RunOnBattery"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, RunOnBattery));
  return {};
}

base::Result<bool> ScheduledScanTask::PreExec(services::CoreServices* core, const log::Logger& logger,
                                              ActivityOutbox& outbox) {
  // Comes before the null check of core, so bad parameters are reported even without a core.
  TAVRO_RETURN_IF_ERROR(CheckScanParams(Params));
  if (core == nullptr) return base::Error::New("invalid arg");
  // The service pointers are borrowed from the core and are not part of the stored state. A task
  // read back has null pointers until this step, and the core's services must outlive the run.
  agent_ = core->Agent();
  // Without a settings manager the options keep the values they already had.
  if (services::SettingsManager* settings = core->Settings()) opts_ = settings->GetScheduledScansOptions();
  logger_ = logger;
  bcast_ = core->Activity();
  history_ = core->ScanHistory();
  // A disabled scan is skipped without an error and without an event, unlike one held back by the
  // battery.
  if (!Params.enabled()) return false;
  // Either permission is enough: the global option or the task's own RunOnBattery. The scan is
  // held back only when the machine is on battery and both are false.
  if (platform::IsBatteryOn() && !opts_.runonbattery() && !RunOnBattery) {
    logger_.Info("disabling, on battery", {{"kind", ScanTypeName(Params.id().type())}, {"name", Params.id().name()}});
    // The target id is empty because no scan has been created yet.
    ActivityEvent ev = Event(ActivityEvent::Scan, ActivityEvent::Canceled, ActivityEvent::Notify, "");
    (*ev.mutable_data())["reason"] = "running on battery";
    // Under the scheduler's lock here; the scheduler submits it later.
    outbox.Add(std::make_shared<const ActivityEvent>(std::move(ev)));
    return false;
  }
  // Without an agent the run is skipped, not failed.
  return agent_ != nullptr;
}

// Fills the fields that the events of one run share, so that a listener can match them. The
// observer is the scan's name, or its type when it has none: an unnamed Quick scan reports as
// "Quick". The source id is the type in both cases.
ActivityEvent ScheduledScanTask::Event(ActivityEvent::Action action, ActivityEvent::Outcome outcome,
                                       ActivityEvent::Completion completion, const std::string& scan_id) const {
  const std::string type = ScanTypeName(Params.id().type());
  ActivityEvent ev;
  ev.mutable_observer()->set_kind(ActivityEvent::SchScanOp);
  ev.mutable_observer()->set_id(Params.id().name().empty() ? type : Params.id().name());
  ev.set_action(action);
  ev.set_outcome(outcome);
  ev.set_completion(completion);
  ev.mutable_source()->set_kind(ActivityEvent::ScheduleScan);
  ev.mutable_source()->set_id(type);
  ev.mutable_target()->set_kind(ActivityEvent::Report);
  ev.mutable_target()->set_id(scan_id);
  ev.set_at(clock().Now().Unix());
  return ev;
}

base::Error ScheduledScanTask::Execute(const base::Context& ctx) {
  const ::services::ScanType type = Params.id().type();
  if (agent_ == nullptr) return base::Error::New("invalid arg");
  // A run that finds its type busy ends without error and without an event; only the log tells of
  // it.
  if (!TryAcquire(type)) {
    logger_.Info("another instance running", {{"type", ScanTypeName(type)}});
    return {};
  }
  // Gives the flag back on every return below. It also outlasts the SecondaryScan call, so the
  // Quick flag stays taken while the follow-up Full scan runs under its own flag.
  struct Guard {
    ::services::ScanType type;
    ~Guard() { Release(type); }
  } guard{type};

  ScanResult r = RunScan(ctx);
  if (r.error) {
    // The Failed event pairs with the Started event that RunScan published.
    if (r.started) {
      ActivityEvent ev = Event(ActivityEvent::Scan, ActivityEvent::Failed, ActivityEvent::Notify, r.scan_id);
      (*ev.mutable_data())["threats"] = std::to_string(r.threats);
      (*ev.mutable_data())["reason"] = r.error.Text();
      Publish(bcast_, std::move(ev));
    }
    return r.error;
  }

  // A ScanStart that returns without error does not prove that the scan ran to its end, as a
  // stopped scan can return the same way. The record in the history decides.
  ActivityEvent::Outcome outcome = Outcome(r.scan_id);
  int count = 0;
  base::Error rem_err;
  // A canceled scan skips this block, so threats it had already reported are not remediated and
  // the event counts 0.
  if (outcome == ActivityEvent::Succeeded) {
    if (r.remediation.has_value()) {
      count = r.remediation->actions_size();
      logger_.Info("threats detected", {{"count", static_cast<int64_t>(count)}});
      // The error is kept rather than returned at once, so that the end event is still published.
      rem_err = Remediate(ctx, *r.remediation);
    } else {
      logger_.Info("no threats found");
    }
    // The count is of threats found, not of threats left over: the outcome is ThreatDetected even
    // when every one was remediated.
    if (count > 0) outcome = ActivityEvent::ThreatDetected;
  }
  // notifyoff wins over both reasons to prompt. With 0 threats and showresultsalways set the event
  // is a Prompt, and with notifyoff set as well it is a Notify.
  const bool prompt = (count > 0 || opts_.showresultsalways()) && !opts_.notifyoff();
  ActivityEvent ev = Event(ActivityEvent::Scan, outcome, prompt ? ActivityEvent::Prompt : ActivityEvent::Notify,
                           r.scan_id);
  (*ev.mutable_data())["threats"] = std::to_string(count);
  if (outcome == ActivityEvent::Canceled) (*ev.mutable_data())["reason"] = "cancel requested";
  Publish(bcast_, std::move(ev));

  // The Quick scan's end event is already out here, so listeners see it closed before the Full
  // scan starts.
  if (outcome == ActivityEvent::ThreatDetected && type == ::services::Quick && Params.has_opts() &&
      Params.opts().triggerfull()) {
    return SecondaryScan(ctx);
  }
  return rem_err;
}

// Fills the result step by step, so each early return tells Execute how far the run got: scan_id
// once the scan exists, started once the Started event is out, and remediation only when threats
// were reported.
ScheduledScanTask::ScanResult ScheduledScanTask::RunScan(const base::Context& parent) {
  ScanResult r;
  // Ends the scan when the scheduler closes, and whatever is left of the
  // call when this step ends.
  base::Context done = base::Context::WithCancel(parent);
  struct CancelOnExit {
    base::Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{done};
  const services::RequestContext rctx = services::RequestContext::Local(done);

  ::services::ScanCreateRequest req;
  req.set_type(Params.id().type());
  // The request gets options only if the scan has some. triggerfull is not passed on, because
  // Execute acts on it itself.
  if (Params.has_opts()) {
    req.mutable_opts()->set_scanarchives(Params.opts().scanarchives());
    req.mutable_opts()->set_scanemails(Params.opts().scanemails());
  }
  *req.mutable_location() = Params.location();
  (*req.mutable_meta())["scanId"] = Params.id().name();
  (*req.mutable_meta())["scheduled-scan"] = "true";

  ::services::Scan scan;
  if (base::Error err = agent_->ScanCreate(rctx, req, &scan)) {
    logger_.Error("failed to create scan", {err});
    r.error = err;
    return r;
  }
  r.scan_id = scan.id();
  // Stops the scan on every return after its creation, also after a normal end. It is declared
  // after cancel_on_exit and so destroyed before it, which lets ScanStop go out on a context this
  // function has not cancelled yet. Swapping the two would send the stop with a cancelled context.
  struct StopOnExit {
    services::TavroAgentServer* agent;
    const services::RequestContext& ctx;
    const ::services::Scan& scan;
    ~StopOnExit() {
      ::services::Empty out;
      (void)agent->ScanStop(ctx, scan, &out);
    }
  } stop_on_exit{agent_, rctx, scan};

  // Published before ScanStart, since progress events are sent from inside that call and must not
  // come first.
  Publish(bcast_, Event(ActivityEvent::Started, ActivityEvent::Succeeded, ActivityEvent::Notify, r.scan_id));
  r.started = true;

  ScheduledScanCallback stream(rctx, opts_.primaryaction(),
                               Event(ActivityEvent::Changed, ActivityEvent::Succeeded, ActivityEvent::Notify,
                                     r.scan_id),
                               bcast_);
  if (base::Error err = agent_->ScanStart(scan, stream)) {
    logger_.Error("scan run failed", {err});
    r.error = err;
    return r;
  }
  std::vector<::services::ScanRemediationRequest::Action> actions = stream.Actions();
  if (!actions.empty()) {
    ::services::ScanRemediationRequest rem;
    rem.set_scanid(r.scan_id);
    for (auto& a : actions) *rem.add_actions() = std::move(a);
    // Left unset when there are no threats, which Execute reads as nothing to remediate.
    r.remediation = std::move(rem);
  }
  return r;
}

// Looks for the scan's id in the history. A scan that is not there, or a task without a history,
// counts as canceled.
ActivityEvent::Outcome ScheduledScanTask::Outcome(const std::string& scan_id) const {
  if (history_ == nullptr) return ActivityEvent::Canceled;
  bool found = false;
  base::Error err = history_->Ids([&](const std::string& id) {
    // found holds the answer for the last id visited, so the walk has to end at the match; the
    // returned true asks for that.
    found = id == scan_id;
    return found;
  });
  // EOE is an expected way for the walk to end and is not logged. Another error is logged, and the
  // outcome still follows from found.
  if (err && !err.Is(services::EOE())) logger_.Error("failed to read scan history", {err});
  return found ? ActivityEvent::Succeeded : ActivityEvent::Canceled;
}

// Works in two rounds: the whole request goes out with its primary actions, then the threats whose
// result came back false are sent again with the secondary action. With three threats and one
// failure the second request holds one action. If the first call itself fails there is no second
// round.
base::Error ScheduledScanTask::Remediate(const base::Context& parent, const ::services::ScanRemediationRequest& req) {
  base::Context done = base::Context::WithCancel(parent);
  struct CancelOnExit {
    base::Context& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel_on_exit{done};
  const services::RequestContext rctx = services::RequestContext::Local(done);

  ::services::ScanRemediationResponse resp;
  if (base::Error err = agent_->ScanReportRemediate(rctx, req, &resp)) {
    logger_.Error("failed to remediate", {err});
    return err;
  }
  ::services::ScanRemediationRequest second;
  second.set_scanid(req.scanid());
  for (const auto& res : resp.results()) {
    if (res.value()) continue;
    logger_.Info("primary remediation failed", {{"eventId", res.eventid()}, {"reason", res.reason()}});
    auto* a = second.add_actions();
    a->set_eventid(res.eventid());
    a->set_action(opts_.secondaryaction());
  }
  if (second.actions_size() == 0) return {};
  logger_.Info("attempting secondary remediation", {{"count", static_cast<int64_t>(second.actions_size())}});
  ::services::ScanRemediationResponse resp2;
  if (base::Error err = agent_->ScanReportRemediate(rctx, second, &resp2)) {
    logger_.Error("secondary remediation failed", {err});
    return err;
  }
  return {};
}

// Runs a Full scan on a temporary task that takes over this task's services and options directly.
// PreExec is not called, so the enabled and battery checks are not repeated. The chain ends here,
// because only a Quick scan triggers another. If a Full scan is already running, Execute logs that
// and returns without error.
base::Error ScheduledScanTask::SecondaryScan(const base::Context& ctx) {
  logger_.Info("running secondary scan");
  ScheduledScanTask full;
  full.Params.mutable_id()->set_type(::services::Full);
  full.Params.mutable_schedule();
  // Creates empty options, so the request carries them with archives and email left off, whatever
  // the Quick scan had set.
  full.Params.mutable_opts();
  full.agent_ = agent_;
  full.opts_ = opts_;
  full.bcast_ = bcast_;
  full.history_ = history_;
  full.logger_ = logger_;
  // The same clock keeps the times of both scans' events comparable.
  full.SetClock(&clock());
  return full.Execute(ctx);
}

}  // namespace tavro::tasks
