// Work items: what the gateway orders with every registration and
// heartbeat. A work type maps to a factory in a WorkTable; the factory
// decodes the item's parameter (from the Any's value bytes, whatever its
// type URL) and returns a Work, which runs once on the client's loop.
//
// Adding a work type: write the work in tavro/cloud/work/ with a
// `Register...Work(WorkTable&)` function and call it from DefaultWorkTable
// (tavro/cloud/work/work_table.cc); the entry hands that table to the loop.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <google/protobuf/wrappers.pb.h>

#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/cloud/gateway_client.h"
#include "tavro/cloud/gateway.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/agent_state.h"
#include "tavro/services/core_services.h"

namespace tavro::cloud {

class Work {
 public:
  virtual ~Work() = default;
  virtual base::Error Execute(GatewayClient& client, AgentState& state, services::CoreServices& core) = 0;
};

// Builds the work of one item; `item` may be null (an absent item).
using WorkFactory =
    std::function<base::Result<std::unique_ptr<Work>>(const gw::AgentWork* item, const log::Logger& logger)>;

class WorkTable {
 public:
  // Replaces any factory registered for `type`.
  void Register(int type, WorkFactory factory) { factories_[type] = std::move(factory); }
  bool Has(int type) const { return factories_.count(type) != 0; }

  // cloud.NewWorkItem: the type's work; "unknown work type" for a type
  // without a factory, "invalid param count" for an absent item.
  base::Result<std::unique_ptr<Work>> NewWorkItem(const gw::AgentWork* item, const log::Logger& logger) const;

  // `fn` runs at Close: works that leave something behind them (a
  // scheduled restart) end it there.
  void OnClose(std::function<void()> fn) { on_close_.push_back(std::move(fn)); }
  // Called by the client's Close once its loop has ended.
  void Close() const {
    for (const auto& fn : on_close_) fn();
  }

 private:
  std::map<int, WorkFactory> factories_;
  std::vector<std::function<void()>> on_close_;
};

// The item's logger: `logger` with "id" (the work id) and "type" (the work
// type's name, or its number).
log::Logger WorkLogger(const log::Logger& logger, const gw::AgentWork& item);

// The item's parameter decoded as `M`. No item or no params: warning
// "invalid number of params" and "invalid param count"; undecodable value
// bytes: warning `decode_message` with the error, and that error.
base::Error DecodeParamsInto(const gw::AgentWork* item, const log::Logger& logger, std::string_view decode_message,
                             google::protobuf::Message* out);
template <typename M>
base::Result<M> DecodeParams(const gw::AgentWork* item, const log::Logger& logger, std::string_view decode_message) {
  M m;
  TAVRO_RETURN_IF_ERROR(DecodeParamsInto(item, logger, decode_message, &m));
  return m;
}
// A StringValue parameter's text.
base::Result<std::string> DecodeStringParam(const gw::AgentWork* item, const log::Logger& logger,
                                            std::string_view decode_message);

// cloud.Agent.doWork: runs `items` in order; an item that cannot be built
// logs "execution failed" and the next one runs; one that ran logs
// "execution succeeded" only when it returned no error, and its error is
// dropped (it logs what it needs). Once `stop` is cancelled no further
// item runs: the gateway sends what was not run again. The state record is
// saved once, when the list ends, rather than by every item.
void RunWorkList(const WorkTable& table, const google::protobuf::RepeatedPtrField<gw::AgentWork>& items,
                 const log::Logger& logger, GatewayClient& client, AgentState& state, services::CoreServices& core,
                 const base::Context& stop = base::Context());

// The heartbeat every step and the final status send: the stored identity,
// the device identity, `status`, the policy, the agent's and the
// definitions' versions. Fails when the device identity cannot be had.
base::Result<gw::HeartbeatRequest> MakeHeartbeatRequest(AgentState& state, services::CoreServices& core,
                                                        gw::AgentStatus status);

// cloud.sendFinalAgentStatus: records the attempt, sends one heartbeat
// with `status` and ignores its answer; the call's error is the result.
base::Error SendFinalAgentStatus(gw::AgentStatus status, GatewayClient& client, AgentState& state,
                                 services::CoreServices& core);

}  // namespace tavro::cloud
