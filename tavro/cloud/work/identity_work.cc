/*
 * Overwrites one field of the stored agent identity with a string sent by the gateway. Both work
 * types share one factory and one work class, told apart by a Field value fixed at registration;
 * the factory decodes the string, and Execute writes it through AgentState.
 */
#include "tavro/cloud/work/identity_work.h"

namespace tavro::cloud {
namespace {

enum class Field { kAgent, kSite };

class SetIdentityWork : public Work {
 public:
  SetIdentityWork(Field field, std::string id, log::Logger logger)
      : field_(field), id_(std::move(id)), logger_(std::move(logger)) {}

  base::Error Execute(GatewayClient&, AgentState& state, services::CoreServices&) override {
    logger_.Info(field_ == Field::kAgent ? "set agent id" : "set site id", {{"id", id_}});
    // The identity is stored as a whole, so it is read first and written back with one field
    // changed; the others keep their values.
    cloud::AgentIdentity identity = state.AgentIdentity();
    (field_ == Field::kAgent ? identity.agent_uuid : identity.site_uuid) = id_;
    return state.SetAgentIdentity(identity);
  }

 private:
  Field field_;
  std::string id_;
  log::Logger logger_;
};

// The returned factory keeps the bare `decode_message` pointer, so the text must live as long as
// the table; the callers pass string literals.
WorkFactory Factory(Field field, const char* decode_message) {
  return [field, decode_message](const gw::AgentWork* item, const log::Logger& logger)
             -> base::Result<std::unique_ptr<Work>> {
    base::Result<std::string> id = DecodeStringParam(item, logger, decode_message);
    if (!id.ok()) return id.error();
    return std::unique_ptr<Work>(new SetIdentityWork(field, *id, logger));
  };
}

}  // namespace

void RegisterIdentityWork(WorkTable& table) {
  table.Register(gw::SET_AGENT_UUID, Factory(Field::kAgent, "invalid agent id"));
  table.Register(gw::SET_SITE_UUID, Factory(Field::kSite, "invalid site id"));
}

}  // namespace tavro::cloud
