/*
 * Applies a gateway policy in two stages. The factory decodes the parameters when the work item is
 * built, so a malformed policy gives an error and no work; Execute then fills in defaults, maps
 * the policy and applies the result.
 */
#include "tavro/cloud/work/policy_work.h"

namespace tavro::cloud {
namespace {

class ApplyPolicyWork : public Work {
 public:
  ApplyPolicyWork(gw::Policy policy, JitterDraw draw, log::Logger logger)
      : policy_(std::move(policy)), draw_(std::move(draw)), logger_(std::move(logger)) {}

  // Single steps log their own failures; the work as a whole succeeds.
  base::Error Execute(GatewayClient&, AgentState& state, services::CoreServices& core) override {
    InternalPolicy p = DefaultPolicy(state.RuntimeConfig(), core);
    // DefaultPolicy has to run first, because p is handed over already filled and is changed in
    // place.
    MapPolicy(policy_, &p, logger_, draw_);
    ApplyPolicy(p, state, core, logger_);
    return {};
  }

 private:
  gw::Policy policy_;
  JitterDraw draw_;
  log::Logger logger_;
};

}  // namespace

void RegisterPolicyWork(WorkTable& table, JitterDraw draw) {
  // Settled before the capture, since the lambda copies draw into each work item.
  if (!draw) draw = DrawJitter;
  table.Register(gw::UPDATE_POLICY,
                 [draw](const gw::AgentWork* item, const log::Logger& logger) -> base::Result<std::unique_ptr<Work>> {
                   base::Result<gw::Policy> policy = DecodeParams<gw::Policy>(item, logger, "invalid policy format");
                   if (!policy.ok()) return policy.error();
                   return std::unique_ptr<Work>(new ApplyPolicyWork(std::move(*policy), draw, logger));
                 });
}

}  // namespace tavro::cloud
