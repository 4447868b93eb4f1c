/*
 * Restores or deletes one quarantine entry through the local service. Both work types share one
 * factory and one work class, and differ in a constant that holds the action and the two log
 * texts. The factory decodes the entry id; Execute sends a request with one update, then looks up
 * that id in the response, since a successful call alone does not mean the entry was changed.
 */
#include "tavro/cloud/work/quarantine_work.h"

#include "tavro/services/rpc/request_context.h"
#include "tavro/services/rpc/tavro_agent_server.h"

namespace tavro::cloud {
namespace {

struct QuarantineTexts {
  services::QuarantineUpdateRequest::Action action;
  const char* failed;
  const char* done;
};

// Work items and factories keep references to this constant and the next, so both need static
// lifetime.
constexpr QuarantineTexts kRestore = {services::QuarantineUpdateRequest::Restore, "failed restore quarantine item",
                            "quarantine item restored"};
constexpr QuarantineTexts kDelete = {services::QuarantineUpdateRequest::Delete, "failed delete quarantine item",
                           "quarantine item deleted"};

// The entry's own outcome: nil when the response says it succeeded.
base::Error EntryOutcome(const services::QuarantineUpdateResponse& resp, const std::string& id) {
  // The first result with this id decides, and results for other ids are skipped.
  for (const auto& r : resp.results()) {
    if (r.entryid() != id) continue;
    if (r.succeeded()) return {};
    return base::Error::New(r.reason().empty() ? "quarantine item not updated" : r.reason());
  }
  return base::Error::New("no result for quarantine item");
}

class QuarantineWork : public Work {
 public:
  QuarantineWork(const QuarantineTexts& t, std::string id, log::Logger logger)
      : t_(t), id_(std::move(id)), logger_(std::move(logger)) {}

  base::Error Execute(GatewayClient&, AgentState&, services::CoreServices& core) override {
    services::QuarantineUpdateRequest req;
    auto* e = req.add_updates();
    e->set_entryid(id_);
    e->set_action(t_.action);
    services::QuarantineUpdateResponse resp;
    // A missing service is turned into an ordinary error here, so it is logged with the item id
    // like a failed call.
    base::Error err = core.Agent() == nullptr ? base::Error::New("local service not available")
                                              : core.Agent()->UpdateQuarantine(services::RequestContext::Local(), req, &resp);
    // The response is read only after a successful call; otherwise the call's own error would be
    // replaced by "no result for quarantine item".
    if (!err) err = EntryOutcome(resp, id_);
    if (err) {
      logger_.Warn(t_.failed, {err, {"item", id_}});
      return err;
    }
    logger_.Info(t_.done, {{"item", id_}});
    return {};
  }

 private:
  const QuarantineTexts& t_;
  std::string id_;
  log::Logger logger_;
};

WorkFactory Factory(const QuarantineTexts& t) {
  // The capture refers to the constant passed in, not to a local copy, so it stays valid after
  // Factory returns.
  return [&t](const gw::AgentWork* item, const log::Logger& logger) -> base::Result<std::unique_ptr<Work>> {
    base::Result<std::string> id = DecodeStringParam(item, logger, "invalid quarantine id");
    if (!id.ok()) return id.error();
    return std::unique_ptr<Work>(new QuarantineWork(t, *id, logger));
  };
}

}  // namespace

void RegisterQuarantineWork(WorkTable& table) {
  table.Register(gw::UN_QUARANTINE, Factory(kRestore));
  table.Register(gw::DELETE_QUARANTINE, Factory(kDelete));
}

}  // namespace tavro::cloud
