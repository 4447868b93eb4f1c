/*
 * Turns the gateway's work items into Work objects and runs them in turn, and builds the
 * heartbeats that report the agent's state. RunWorkList gives each item its own logger, has the
 * WorkTable pick a factory by work type, then executes the result against the shared client, state
 * and core services. Factories can use the decode helpers here to read an item's parameter. A
 * failing item does not stop the list; a cancelled `stop` does.
 */
#include "tavro/cloud/work.h"

#include "tavro/cloud/map_model.h"
#include "tavro/services/settings_manager.h"
#include "tavro/version/build_info.h"

namespace tavro::cloud {

base::Result<std::unique_ptr<Work>> WorkTable::NewWorkItem(const gw::AgentWork* item, const log::Logger& logger) const {
  if (item == nullptr) {
    logger.Warn("invalid work item");
    return ErrInvalidParamCount();
  }
  auto it = factories_.find(item->worktype());
  if (it == factories_.end()) return ErrInvalidWorkType();
  // The factory can fail too, for instance on a parameter that does not decode, and its error goes
  // to the caller unchanged.
  return it->second(item, logger);
}

log::Logger WorkLogger(const log::Logger& logger, const gw::AgentWork& item) {
  return logger.With({{"id", item.workid()}, {"type", WorkTypeText(item.worktype())}});
}

base::Error DecodeParamsInto(const gw::AgentWork* item, const log::Logger& logger, std::string_view decode_message,
                             google::protobuf::Message* out) {
  // Tells an absent parameter from an empty one. Params that are present with no value bytes pass,
  // and for a StringValue decode to an empty text.
  if (item == nullptr || !item->has_params()) {
    logger.Warn("invalid number of params");
    return ErrInvalidParamCount();
  }
  // The type URL is not looked at: any bytes that decode as the expected
  // message are accepted.
  if (!out->ParseFromString(item->params().value())) {
    base::Error err = base::Errorf("proto: cannot parse invalid wire-format data as %s", out->GetTypeName().c_str());
    logger.Warn(decode_message, {err});
    return err;
  }
  return {};
}

base::Result<std::string> DecodeStringParam(const gw::AgentWork* item, const log::Logger& logger,
                                            std::string_view decode_message) {
  base::Result<google::protobuf::StringValue> v =
      DecodeParams<google::protobuf::StringValue>(item, logger, decode_message);
  if (!v.ok()) return v.error();
  return v->value();
}

void RunWorkList(const WorkTable& table, const google::protobuf::RepeatedPtrField<gw::AgentWork>& items,
                 const log::Logger& logger, GatewayClient& client, AgentState& state, services::CoreServices& core,
                 const base::Context& stop) {
  logger.Debug("executing work items", {{"count", static_cast<int64_t>(items.size())}});
  // Nothing acknowledges an item before the next call, so what the items
  // change needs to be on disk by the end of the list, not after each one.
  AgentState::SaveBatch batch(state);
  for (const gw::AgentWork& item : items) {
    // Looked at between items, so a running item is not interrupted: if `stop` is cancelled during
    // the second of three, the second finishes and the third does not start. Leaving the loop
    // still ends the save batch.
    if (stop.Cancelled()) {
      logger.Info("closing, work items left to the gateway's next answer");
      break;
    }
    log::Logger item_logger = WorkLogger(logger, item);
    base::Result<std::unique_ptr<Work>> work = table.NewWorkItem(&item, item_logger);
    if (!work.ok()) {
      // The list's own logger lacks the item's fields, so id and type are added by hand here and
      // in the success line.
      logger.Error("execution failed",
                   {{"id", item.workid()}, {"type", WorkTypeText(item.worktype())}, work.error()});
      continue;
    }
    // The work logs its own failures; the list goes on either way.
    if ((*work)->Execute(client, state, core)) continue;
    logger.Info("execution succeeded", {{"id", item.workid()}, {"type", WorkTypeText(item.worktype())}});
  }
}

base::Result<gw::HeartbeatRequest> MakeHeartbeatRequest(AgentState& state, services::CoreServices& core,
                                                        gw::AgentStatus status) {
  // The one step that can fail comes first, before any of the request is filled in.
  base::Result<std::shared_ptr<const DeviceIdentity>> device = state.Device();
  if (!device.ok()) return device.error();
  gw::HeartbeatRequest req;
  *req.mutable_agentidentity() = ToMessage(state.AgentIdentity());
  *req.mutable_deviceidentity() = ToMessage(**device);
  req.set_status(status);
  req.set_policyuuid(state.RuntimeConfig().policy_uuid);
  req.set_agentversion(version::PackageVersion().LongVersion());
  // Without a settings manager the field stays unset and the heartbeat is still sent.
  if (core.Settings()) req.set_defversion(core.Settings()->DefVersion().version);
  return req;
}

base::Error SendFinalAgentStatus(gw::AgentStatus status, GatewayClient& client, AgentState& state,
                                 services::CoreServices& core) {
  // Recorded before the request is built, so the attempt counts even when the device identity
  // cannot be had and nothing is sent.
  state.OnHeartbeat();
  base::Result<gw::HeartbeatRequest> req = MakeHeartbeatRequest(state, core, status);
  if (!req.ok()) return req.error();
  // The call needs somewhere to put the answer, but work items it may carry are not run.
  gw::HeartbeatResponse ignored;
  return StatusError(client.Heartbeat(*req, &ignored));
}

}  // namespace tavro::cloud
