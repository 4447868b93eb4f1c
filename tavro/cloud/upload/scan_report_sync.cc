/*
 * Sends pending scan reports one by one and records progress in two places: the persistent-looking
 * order is kept by the sync mark in the agent state, and reports sent out of turn go into the
 * forwarded filter. Execute checks readiness and scheduled scans, lists ids through Pending,
 * builds each report with Message, adds identity and policy, then sends it. Until a report is
 * held, a finished one moves the mark; afterwards it is put in the filter instead. The factory
 * owns the filter and the failure record, so both carry over from one work to the next.
 */
#include "tavro/cloud/upload/scan_report_sync.h"

#include <limits>

#include "base/strings.h"
#include "tavro/cloud/gateway_client.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/map_model.h"
#include "tavro/cloud/state_record.h"
#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/version/build_info.h"

namespace tavro::cloud::upload {
namespace {

// Saturates instead of wrapping: 2147483648 becomes 2147483647, where a plain cast would turn a
// large count negative.
int32_t Clamp32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Local values that convert to one gateway value add up rather than
// overwrite each other.
void AddCount(google::protobuf::Map<int32_t, int32_t>* m, int32_t key, int64_t count) {
  // A key not yet in the map reads as 0 here, and the sum is taken in 64 bits so that it can pass
  // the 32-bit range before it is clamped.
  int64_t sum = static_cast<int64_t>((*m)[key]) + count;
  (*m)[key] = Clamp32(sum);
}

}  // namespace

base::Result<std::unique_ptr<Work>> ScanReportSyncWork::New(ForwardedFilter& filter, const log::Logger& logger,
                                                            const ScanSyncOptions& options,
                                                            std::shared_ptr<FailedEntry> failed) {
  log::Logger l = logger.With("comp", "scanrep");
  base::Result<gw::DeviceIdentity> did = GatherDevice(options.device);
  if (!did.ok()) {
    l.Error("failed to get device identity", {did.error()});
    return did.error();
  }
  return std::unique_ptr<Work>(new ScanReportSyncWork(filter, std::move(*did), l, options, std::move(failed)));
}

ScanReportSyncWork::ScanReportSyncWork(ForwardedFilter& filter, gw::DeviceIdentity did, log::Logger logger,
                                       ScanSyncOptions options, std::shared_ptr<FailedEntry> failed)
    : filter_(filter),
      did_(std::move(did)),
      logger_(std::move(logger)),
      options_(options),
      failed_(failed ? std::move(failed) : std::make_shared<FailedEntry>()),
      ver_(version::PackageVersion().LongVersion()) {
  // Filled in once here, so Execute can use the clock without a null check.
  if (options_.clock == nullptr) options_.clock = &base::Clock::System();
}

// Fails when there is no scan history, so a successful result also means that Execute may call
// ScanHistory()->Get on the same core.
base::Result<std::vector<std::string>> ScanReportSyncWork::Pending(AgentState& state,
                                                                   services::CoreServices& core) const {
  services::ScanHistory* history = core.ScanHistory();
  if (history == nullptr) return ErrInvalidState();
  return PendingIds([history](const services::HistoryIdVisitor& v) { return history->Ids(v); },
                    state.LastSync(SyncType::kScan));
}

gw::ScanResult ScanReportSyncWork::Message(const services::ScanRecord& r) const {
  TextSanitizer text(logger_, r.id);
  gw::ScanResult m;
  m.set_scanuuid(text.Text("id", r.id));
  m.set_scantype(ScanTypeToCloudScanType(r.type));
  *m.mutable_starttime() = MakeEventTime(r.start.Unix());
  *m.mutable_endtime() = MakeEventTime(r.start.Add(r.duration).Unix());
  m.set_agentversion(ver_);
  m.set_defversion(text.Text("defVersion", r.def_version));
  // Counts come from the record's own totals, not from its threat list, so cutting the list later
  // leaves them whole.
  for (const auto& [type, count] : r.stats) AddCount(m.mutable_tracestats(), ObjectTypeToTraceType(type), count);
  for (const auto& [action, count] : r.actions) {
    AddCount(m.mutable_actions(), ScanActionToThreatAction(action), count);
  }
  // Every threat counts; the list takes those that fit.
  size_t list_bytes = 0;
  int64_t left_out = 0;
  for (const auto& [event_id, threat] : r.threats) {
    if (!threat) continue;
    // The event is copied under its lock and the message is built from the copy, so the lock is
    // not held while text is converted and sizes are measured.
    services::ScanEvent e;
    {
      std::lock_guard<std::mutex> lock(threat->mu);
      e = threat->event;
    }
    // Counted before the size check, so threats left out of the list still appear in the
    // statistics.
    AddCount(m.mutable_threatstats(), ObjectTypeToTraceType(e.type()), 1);
    // Once one threat does not fit, the rest are only counted, even a smaller one that would fit.
    // The list is thus the first part of the map's order, and listed plus left out equals the
    // number of non-null threats.
    if (left_out > 0) {
      ++left_out;
      continue;
    }
    // Built apart from the report so that its size is known before it is added; nothing has to be
    // taken back when it does not fit.
    gw::Threat one;
    gw::Threat* t = &one;
    t->set_severity(e.threatseverity());
    t->set_name(text.Text("threat", e.threat()));
    t->set_category(e.threatcategory());
    t->set_actiontaken(ScanActionToThreatAction(e.action()));
    t->set_quarantineuuid(text.Text("rem_qid", QuarantineId(e.meta())));
    *t->add_traces() = MakeTrace(gw::FILE, "path", e.object(), kFileTraceMetaKeys, e.meta(), text);
    text.CopyMap("meta", e.meta(), t->mutable_extattributes());
    // A repeated field's entry costs its bytes, a tag and a length prefix.
    const size_t bytes = one.ByteSizeLong() + 6;
    if (list_bytes + bytes > kThreatListLimit) {
      // This threat is the first one left out, so the count starts at 1 and the branch above takes
      // over for those that follow.
      left_out = 1;
      continue;
    }
    list_bytes += bytes;
    *m.add_threats() = std::move(one);
  }
  if (left_out > 0) {
    m.set_threatsleftout(Clamp32(left_out));
    logger_.Warn("scan report threats cut to fit the message",
                 {{"id", r.id}, {"sent", static_cast<int64_t>(m.threats_size())}, {"left_out", left_out}});
  }
  return m;
}

// An agent that is absent or cannot answer counts as no scan running: the error is logged and the
// upload goes ahead, so a broken query does not block reports.
bool ScanReportSyncWork::ScheduledScanRunning(services::CoreServices& core) const {
  services::TavroAgentServer* agent = core.Agent();
  if (agent == nullptr) {
    logger_.Error("skipping", {ErrInvalidState()});
    return false;
  }
  services::ScheduledScanInfo info;
  if (base::Error err = agent->GetScheduledScanInfo(services::RequestContext::Local(), services::Empty(), &info)) {
    logger_.Error("skipping", {err});
    return false;
  }
  if (!info.has_current()) return false;
  const services::ScheduledScanId& id = info.current().id();
  logger_.Info("skipping, scheduled scan in progress",
               {{"type", services::ScanType_Name(id.type())}, {"name", base::ToValidUtf8(id.name())}});
  return true;
}

base::Error ScanReportSyncWork::Execute(GatewayClient& client, AgentState& state, services::CoreServices& core) {
  if (!ReadyToUpload(state, logger_, "scan record sync")) return {};
  if (ScheduledScanRunning(core)) return {};
  base::Result<std::vector<std::string>> ids = Pending(state, core);
  if (!ids.ok()) {
    logger_.Error("failed to get pending reports", {ids.error()});
    return ids.error();
  }
  // Identity, policy and time are read once, so the reports of one pass carry the same values and
  // are measured against the same moment.
  const gw::AgentIdentity identity = ToMessage(state.AgentIdentity());
  const std::string policy = state.RuntimeConfig().policy_uuid;
  const base::Time now = options_.clock->Now();

  int64_t sent = 0, failed = 0;
  // Set by the first report that must wait and not cleared within the pass. From then on the mark
  // may not move, or the next listing would start after the waiting report.
  bool held = false;
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string& id = (*ids)[i];
    // Already sent in an earlier pass. With nothing held before it the mark can now step over it;
    // otherwise it stays in the filter for the next pass.
    if (filter_.WasForwarded(id)) {
      if (!held) state.SetLastSync(SyncType::kScan, id);
      continue;
    }
    base::Result<services::ScanRecordPtr> report = core.ScanHistory()->Get(id);
    if (!report.ok() || *report == nullptr) {
      logger_.Error("failed to get scan report",
                    {report.ok() ? base::Error::New("empty report") : report.error(), {"id", id}});
      continue;
    }
    if (!(*report)->IsScheduledScan() && !(*report)->OlderThan(options_.hold, now)) {
      held = true;
      continue;
    }
    gw::ScanResult m = Message(**report);
    *m.mutable_agentidentity() = identity;
    *m.mutable_deviceidentity() = did_;
    m.set_policyuuid(policy);
    // Passed over or accepted, the report no longer holds the mark.
    auto done = [&] {
      if (held) {
        filter_.MarkForwarded(id);
      } else {
        state.SetLastSync(SyncType::kScan, id);
      }
    };
    const size_t size = m.ByteSizeLong();
    // Checked before sending because the same report would be too large in every pass. It counts
    // as failed but is finished with, so later reports can go.
    if (size > kChannelMessageLimit) {
      LogTooLarge(id, size, logger_);
      ++failed;
      done();
      continue;
    }
    grpc::Status st = client.SendScanResult(m);
    if (!st.ok()) {
      ++failed;
      // The failure record outlives this work, which lets repeated failures of one report add up
      // over passes until it is passed over.
      if (OnSendFailure(st, id, size, *failed_, logger_) == AfterFailure::kPassOver) {
        done();
        continue;
      }
      // The number left includes the report that just failed: a failure at index 1 of 3 gives 2.
      logger_.Warn("scan record sync stopped at a failed send",
                   {{"id", id}, {"left", static_cast<int64_t>(ids->size() - i)}});
      // Going on could let a later success move the mark past this unsent report, which would then
      // not be listed again.
      break;
    }
    ++sent;
    failed_->Clear(id);
    if (held) {
      filter_.MarkForwarded(id);
    } else {
      state.SetLastSync(SyncType::kScan, id);
    }
  }
  logger_.Info("scan record sync complete", {{"sent", sent}, {"failed", failed}});
  // Failed sends do not make the pass an error; they show only in the log and in the failed count.
  return {};
}

std::function<base::Result<std::unique_ptr<Work>>(const log::Logger&)> NewScanReportSyncFactory(
    ScanSyncOptions options) {
  auto filter = std::make_shared<ForwardedFilter>();
  auto failed = std::make_shared<FailedEntry>();
  // The work keeps a plain reference to the filter, while this function holds the shared pointer.
  // A copy of the function must therefore stay alive as long as any work it made.
  return [filter, failed, options](const log::Logger& logger) {
    return ScanReportSyncWork::New(*filter, logger, options, failed);
  };
}

}  // namespace tavro::cloud::upload
