/*
 * Uploads the detections recorded since the last pass and moves the kAp mark along as it goes. The
 * factory makes one work per pass, and the device identity is gathered at that point. Execute
 * takes the ids from Pending, reads the values common to the pass once, then loads, builds and
 * sends one detection at a time. The mark moves after an accepted send or a detection passed over,
 * so the order of the ids decides what a later pass still sees.
 */
#include "tavro/cloud/upload/ap_sync.h"

#include "tavro/cloud/gateway_client.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/map_model.h"
#include "tavro/cloud/state_record.h"
#include "tavro/services/history/ap_history.h"
#include "tavro/services/settings_manager.h"
#include "tavro/version/build_info.h"

namespace tavro::cloud::upload {

base::Result<gw::DeviceIdentity> GatherDevice(DeviceIdentityCache* device) {
  base::Result<std::shared_ptr<const DeviceIdentity>> d = device != nullptr ? device->Get() : NewDeviceIdentity();
  if (!d.ok()) return d.error();
  return ToMessage(**d);
}

base::Result<std::unique_ptr<Work>> ApSyncWork::New(const log::Logger& logger, DeviceIdentityCache* device,
                                                    std::shared_ptr<FailedEntry> failed) {
  // Without an identity no work is made, so Execute can rely on did_ being filled.
  base::Result<gw::DeviceIdentity> did = GatherDevice(device);
  if (!did.ok()) {
    logger.Error("failed to get device identity", {did.error()});
    return did.error();
  }
  return std::unique_ptr<Work>(new ApSyncWork(std::move(*did), logger, std::move(failed)));
}

std::function<base::Result<std::unique_ptr<Work>>(const log::Logger&)> NewApSyncFactory(DeviceIdentityCache* device) {
  // Made once, outside the lambda, so that failures add up over passes. An entry created per work
  // would start the count again each time, and a detection that keeps failing would hold the
  // others back for good.
  auto failed = std::make_shared<FailedEntry>();
  return [device, failed](const log::Logger& logger) { return ApSyncWork::New(logger, device, failed); };
}

base::Result<std::vector<std::string>> ApSyncWork::Pending(AgentState& state, services::CoreServices& core) const {
  services::ApHistory* history = core.ApHistory();
  if (history == nullptr) return ErrInvalidState();
  // Collects ids only; Execute loads each event when its turn comes, so a long backlog is not held
  // in memory.
  return PendingIds([history](const services::HistoryIdVisitor& v) { return history->Ids(v); },
                    state.LastSync(SyncType::kAp));
}

gw::ActiveProtectionThreat ApSyncWork::Message(const services::ApEvent& e, const PassValues& pass) const {
  // Stored paths and names can hold bytes that are not UTF-8, which protobuf string fields do not
  // allow, so free text goes through the sanitizer.
  TextSanitizer text(logger_, e.id());
  gw::ActiveProtectionThreat m;
  *m.mutable_time() = MakeEventTime(e.at());
  *m.mutable_agentidentity() = pass.identity;
  *m.mutable_deviceidentity() = did_;
  m.set_policyuuid(pass.policy_uuid);
  m.set_agentversion(pass.agent_version);
  // The version stored with the detection wins; the installed one only fills an empty field.
  m.set_defversion(text.Text("defVersion", e.defversion().empty() ? pass.installed_defs : e.defversion()));
  m.set_threatid(text.Text("id", e.id()));
  gw::Threat* t = m.mutable_threat();
  t->set_severity(e.threatseverity());
  t->set_name(text.Text("threat", e.threat()));
  t->set_category(e.threatcategory());
  t->set_actiontaken(ScanActionToThreatAction(e.action()));
  t->set_quarantineuuid(text.Text("rem_qid", QuarantineId(e.meta())));
  *t->add_traces() = MakeTrace(gw::FILE, "path", e.object(), kFileTraceMetaKeys, e.meta(), text);
  *t->add_traces() = MakeTrace(gw::PROCESS, "application", e.by(), kProcessTraceMetaKeys, e.meta(), text);
  text.CopyMap("meta", e.meta(), t->mutable_extattributes());
  return m;
}

base::Error ApSyncWork::Execute(GatewayClient& client, AgentState& state, services::CoreServices& core) {
  if (!ReadyToUpload(state, logger_, "ap event sync")) return {};
  base::Result<std::vector<std::string>> ids = Pending(state, core);
  if (!ids.ok()) {
    logger_.Error("failed to get pending events", {ids.error()});
    return ids.error();
  }
  PassValues pass;
  pass.identity = ToMessage(state.AgentIdentity());
  pass.policy_uuid = state.RuntimeConfig().policy_uuid;
  pass.agent_version = version::PackageVersion().LongVersion();
  // Without a settings manager installed_defs stays empty, and so does the version of a detection
  // that has none.
  if (core.Settings() != nullptr) pass.installed_defs = core.Settings()->DefVersion().version;

  int64_t sent = 0, failed = 0;
  for (size_t i = 0; i < ids->size(); ++i) {
    const std::string& id = (*ids)[i];
    base::Result<services::ApEvent> event = core.ApHistory()->Get(id);
    if (!event.ok()) {
      logger_.Error("failed to get ap event", {event.error(), {"id", id}});
      // Neither counted as failed nor marked. A later accepted send carries the mark past this id;
      // if none follows, the next pass tries it again.
      continue;
    }
    const gw::ActiveProtectionThreat m = Message(*event, pass);
    const size_t size = m.ByteSizeLong();
    if (size > kChannelMessageLimit) {
      LogTooLarge(id, size, logger_);
      ++failed;
      state.SetLastSync(SyncType::kAp, id);
      continue;
    }
    grpc::Status st = client.SendApEvent(m);
    if (!st.ok()) {
      ++failed;
      if (OnSendFailure(st, id, size, *failed_, logger_) == AfterFailure::kPassOver) {
        state.SetLastSync(SyncType::kAp, id);
        continue;
      }
      // "left" includes the failed detection: with three ids and a failure at i = 1 it is 3 - 1 =
      // 2.
      logger_.Warn("ap event sync stopped at a failed send",
                   {{"id", id}, {"left", static_cast<int64_t>(ids->size() - i)}});
      break;
    }
    ++sent;
    failed_->Clear(id);
    // Moved after each send and not once at the end, so a pass that stops early does not repeat
    // what was accepted.
    state.SetLastSync(SyncType::kAp, id);
  }
  logger_.Info("ap event sync complete", {{"sent", sent}, {"failed", failed}});
  // Failed sends show only in the log line and the mark; an error is returned just when the ids
  // cannot be listed.
  return {};
}

}  // namespace tavro::cloud::upload
