/*
 * Reports scheduled scans, definition updates and quarantine actions to the gateway as agent
 * events. A listener thread receives the core's activity events, maps them with MapActivityEvent,
 * adds the agent identity and puts them in a bounded queue; a sender thread takes them out and
 * sends them one by one. The queue keeps a slow gateway from holding up the listener: when it is
 * full, new events are dropped and counted. Close ends both threads through the shared stop_
 * signal, and the monitor cannot be started again after that.
 */
#include "tavro/cloud/upload/activity_monitor.h"

#include <charconv>

#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/map_model.h"
#include "tavro/cloud/upload/upload_common.h"

namespace tavro::cloud::upload {
namespace {

using Event = services::ActivityEvent;

// A missing key and an empty value look the same to the caller.
std::string DataOf(const Event& e, const char* key) {
  auto it = e.data().find(key);
  return it == e.data().end() ? std::string() : it->second;
}

// "scanProgress" as a decimal integer; 0, absent or not a number give 5.
int32_t Progress(const Event& e) {
  const std::string text = DataOf(e, "scanProgress");
  int32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "42" gives 42, but "42%" stops at the percent sign and gives
  // 5, as does a value too large for int32_t.
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return 5;
  return v;
}

// The source's id holds the name of the scan type. An event that fits no case gives nullopt and is
// not reported.
std::optional<OutgoingEvent> ScanStatus(const Event& e) {
  if (!e.has_source() || e.source().kind() != services::ActivityEvent_ObjectKind_ScheduleScan) return std::nullopt;
  services::ScanType type;
  if (!services::ScanType_Parse(e.source().id(), &type)) return std::nullopt;
  gw::ScanStatus_Status status;
  // Stays 0 for started, paused and resumed, so a pause does not repeat the progress reached so
  // far.
  int32_t percent = 0;
  switch (e.action()) {
    case services::ActivityEvent_Action_Started:
      status = gw::ScanStatus_Status_SCAN_STARTED;
      break;
    case services::ActivityEvent_Action_Changed: {
      services::ScheduledScanInfo_Stage stage;
      // Progress is reported for the System and Filesystem stages only; with another stage, or
      // none, the event is dropped.
      if (!services::ScheduledScanInfo_Stage_Parse(DataOf(e, "scanStage"), &stage)) return std::nullopt;
      if (stage == services::ScheduledScanInfo_Stage_System) {
        status = gw::ScanStatus_Status_SCANNING_PROCESSES;
      } else if (stage == services::ScheduledScanInfo_Stage_Filesystem) {
        status = gw::ScanStatus_Status_SCANNING_FILESYSTEM;
      } else {
        return std::nullopt;
      }
      percent = Progress(e);
      break;
    }
    case services::ActivityEvent_Action_Paused:
      status = gw::ScanStatus_Status_SCAN_PAUSED;
      break;
    case services::ActivityEvent_Action_Resumed:
      status = gw::ScanStatus_Status_SCAN_RESUMED;
      break;
    case services::ActivityEvent_Action_Scan:
      // This action ends the scan. An outcome other than Failed or Canceled counts as complete,
      // and the percentage is 100 in all three cases, so the receiver must look at the status to
      // tell them apart.
      if (e.outcome() == services::ActivityEvent_Outcome_Failed) {
        status = gw::ScanStatus_Status_SCAN_FAILED;
      } else if (e.outcome() == services::ActivityEvent_Outcome_Canceled) {
        status = gw::ScanStatus_Status_SCAN_ABORTED;
      } else {
        status = gw::ScanStatus_Status_SCAN_COMPLETE;
      }
      percent = 100;
      break;
    default:
      return std::nullopt;
  }
  OutgoingEvent out;
  out.kind = OutgoingEvent::Kind::kScan;
  // Kept beside the message because SendLoop logs the local name, while the message holds the
  // cloud's scan type.
  out.scan_type = services::ScanType_Name(type);
  gw::ScanStatus* s = out.message.mutable_scanstatus();
  s->set_scantype(ScanTypeToCloudScanType(type));
  s->set_status(status);
  s->set_scanpercent(percent);
  return out;
}

std::optional<OutgoingEvent> DefsStatus(const Event& e) {
  gw::AgentUpdateStatus_Status status;
  if (e.action() == services::ActivityEvent_Action_Started) {
    status = gw::AgentUpdateStatus_Status_IN_PROGRESS;
  } else if (e.action() == services::ActivityEvent_Action_Completed) {
    // Any outcome but Succeeded is reported as FAILED.
    status = e.outcome() == services::ActivityEvent_Outcome_Succeeded ? gw::AgentUpdateStatus_Status_COMPLETED
                                                                       : gw::AgentUpdateStatus_Status_FAILED;
  } else {
    return std::nullopt;
  }
  OutgoingEvent out;
  out.kind = OutgoingEvent::Kind::kDefs;
  out.message.mutable_agentupdatestatus()->set_updatetype(gw::AgentUpdateStatus_UpdateType_DEFINITIONS);
  out.message.mutable_agentupdatestatus()->set_updatestatus(status);
  return out;
}

// Reports only events on an item that are marked Notify and carry both an id and a "rem_act" text.
// These are dropped silently otherwise, while an outcome or action that has no cloud counterpart
// is dropped with a warning.
std::optional<OutgoingEvent> QuarantineStatus(const Event& e, const log::Logger& logger) {
  if (!e.has_source() || e.source().kind() != services::ActivityEvent_ObjectKind_Item) return std::nullopt;
  if (e.completion() != services::ActivityEvent_Completion_Notify) return std::nullopt;
  if (e.source().id().empty()) return std::nullopt;
  const std::string act = DataOf(e, "rem_act");
  if (act.empty()) return std::nullopt;
  services::QuarantineUpdateRequest_Action action;
  // A text that names no known action is taken as Delete, so the event is still reported.
  if (!services::QuarantineUpdateRequest_Action_Parse(act, &action)) action = services::QuarantineUpdateRequest_Action_Delete;
  auto [outcome, outcome_err] = QuarOutcomeToBool(e.outcome());
  if (outcome_err) {
    logger.Warn("unknown quarantine outcome", {{"action", EnumText(services::ActivityEvent_Outcome_descriptor(), e.outcome())}});
    return std::nullopt;
  }
  auto [cloud_action, action_err] = LocalQuarActionToCloudQuarAction(action);
  if (action_err) {
    logger.Warn("unknown quarantine action",
                {{"action", EnumText(services::QuarantineUpdateRequest_Action_descriptor(), action)}});
    return std::nullopt;
  }
  OutgoingEvent out;
  out.kind = OutgoingEvent::Kind::kQuarantine;
  TextSanitizer text(logger, e.source().id());
  gw::QuarantineAction* q = out.message.mutable_quarantinestatus();
  q->set_quarantineuuid(text.Text("id", e.source().id()));
  q->set_action(cloud_action);
  q->set_outcome(outcome);
  return out;
}

}  // namespace

// The observer's kind picks the mapper. The time comes from the event itself, so waiting in the
// queue does not shift it. The agent identity is left for Listen to fill in.
std::optional<OutgoingEvent> MapActivityEvent(const Event& e, const log::Logger& logger) {
  if (!e.has_observer()) return std::nullopt;
  std::optional<OutgoingEvent> out;
  switch (e.observer().kind()) {
    case services::ActivityEvent_ObserverKind_SchScanOp:
      out = ScanStatus(e);
      break;
    case services::ActivityEvent_ObserverKind_DefUpdateOp:
      out = DefsStatus(e);
      break;
    case services::ActivityEvent_ObserverKind_QuarantineOp:
      out = QuarantineStatus(e, logger);
      break;
    default:
      return std::nullopt;
  }
  if (out) *out->message.mutable_time() = MakeEventTime(e.at());
  return out;
}

// A capacity of 0 is raised to 1. queue_ is built from capacity_, so capacity_ must be declared
// before it in the class.
ActivityMonitor::ActivityMonitor(services::CoreServices& core, GatewayClient& client, AgentState& state,
                                 const log::Logger& logger, size_t queue_capacity)
    : core_(core),
      client_(client),
      state_(state),
      logger_(logger.With("comp", "actmon")),
      capacity_(queue_capacity == 0 ? 1 : queue_capacity),
      queue_(capacity_) {}

ActivityMonitor::~ActivityMonitor() { Close(); }

// Works once; a second call, or a call after Close, does nothing. events_ is registered before the
// threads start.
void ActivityMonitor::Start() {
  if (started_ || closed_) return;
  logger_.Info("activity monitor starting");
  started_ = true;
  if (core_.Activity() != nullptr) core_.Activity()->Register(&events_);
  listener_ = std::thread([this] { Listen(); });
  sender_ = std::thread([this] { SendLoop(); });
}

void ActivityMonitor::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.Debug("activity monitor stopping");
  if (!started_) return;
  // The listener still drains while the broadcaster lets go of it.
  if (core_.Activity() != nullptr) core_.Activity()->Unregister(&events_);
  // Cancelled before queue_ is closed, so that Enqueue can tell a refusal caused by stopping from
  // a full queue. It also reaches a send in progress, which the join below would otherwise have to
  // wait for.
  stop_.Cancel();
  events_.Close();
  queue_.Close();
  if (listener_.joinable()) listener_.join();
  if (sender_.joinable()) sender_.join();
}

void ActivityMonitor::Listen() {
  for (;;) {
    std::optional<services::ActivityEventPtr> e = events_.Receive(&stop_);
    if (!e) return;
    if (*e == nullptr) continue;
    // Checked for each event: what happens while the agent is not registered is dropped, not kept
    // for later.
    if (state_.Managed() != ManagedStatus::kRegistered) continue;
    std::optional<OutgoingEvent> out = MapActivityEvent(**e, logger_);
    if (!out) continue;
    *out->message.mutable_agentidentity() = ToMessage(state_.AgentIdentity());
    // The identity was added before queueing, so a waiting event keeps it even if state_ changes
    // before the send.
    Enqueue(std::move(*out));
  }
}

// Logs once per run of drops, not once per event. If three events are refused and the fourth fits,
// there is one warning at the first and one info line with dropped = 3; episode_dropped_ then
// returns to 0, while dropped_ keeps the total.
void ActivityMonitor::Enqueue(OutgoingEvent out) {
  if (queue_.TrySend(std::move(out))) {
    if (episode_dropped_ > 0) {
      logger_.Info("activity events forwarded again", {{"dropped", static_cast<int64_t>(episode_dropped_)}});
      episode_dropped_ = 0;
    }
    return;
  }
  if (stop_.Cancelled()) return;
  ++dropped_;
  if (episode_dropped_++ == 0) {
    logger_.Warn("activity event queue full, dropping events until the gateway catches up",
                 {{"capacity", static_cast<int64_t>(capacity_)}});
  }
}

// Sends one event at a time in queue order. A failed event is logged and not put back, so the loop
// goes on with the next one.
void ActivityMonitor::SendLoop() {
  for (;;) {
    std::optional<OutgoingEvent> out = queue_.Receive(&stop_);
    if (!out) return;
    grpc::Status st = client_.SendAgentEvent(out->message, &stop_);
    base::Error err = StatusError(st);
    // Both conditions are needed: a call that succeeded during the stop is still logged as sent,
    // and a failure without a stop is a real error.
    if (err && stop_.Cancelled()) {
      // Our own stop ended the call: the gateway did not refuse anything.
      logger_.Debug("activity event not sent, monitor stopping", {err});
      return;
    }
    // The kind decides only the wording and fields of the log line; the message has already been
    // sent or refused.
    switch (out->kind) {
      case OutgoingEvent::Kind::kScan: {
        const gw::ScanStatus& s = out->message.scanstatus();
        if (err) {
          logger_.Error("failed to send scheduled started event", {err});
        } else {
          logger_.Debug("sent scan event", {{"type", out->scan_type},
                                            {"status", gw::ScanStatus_Status_Name(s.status())},
                                            {"progress", static_cast<int64_t>(s.scanpercent())}});
        }
        break;
      }
      case OutgoingEvent::Kind::kDefs:
        if (err) {
          logger_.Error("failed to send defs update event", {err});
        } else {
          logger_.Debug("sent def update event",
                        {{"status", gw::AgentUpdateStatus_Status_Name(out->message.agentupdatestatus().updatestatus())}});
        }
        break;
      case OutgoingEvent::Kind::kQuarantine: {
        // Refers into out, which lives until the end of this round.
        const std::string& id = out->message.quarantinestatus().quarantineuuid();
        if (err) {
          logger_.Error("failed send quarantine event", {err, {"id", id}});
        } else {
          logger_.Debug("sent quarantine event", {{"id", id}});
        }
        break;
      }
    }
  }
}

}  // namespace tavro::cloud::upload
