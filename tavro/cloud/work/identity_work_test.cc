/*
 * Runs both identity work types against a real agent state and checks that one field changes at a
 * time. A second state built from the same fixture then shows that the changes were stored.
 */
#include "tavro/cloud/work/identity_work.h"

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include "tavro/cloud/testing/state_fixture.h"

namespace tavro::cloud {
namespace {

TEST(IdentityWorkTest, ReplacesOneFieldAndSurvivesARestart) {
  testing::StateFixture f;
  WorkTable table;
  RegisterIdentityWork(table);
  // A null stub will do, because the identity work does not use the client.
  GatewayClient client{nullptr, [] { return std::chrono::seconds(1); }};
  Config c = DefaultConfig();
  c.agent = AgentIdentity{"t", "s", "a"};
  auto state = f.Make(c);
  // Returns nothing because ASSERT_TRUE needs a void function.
  auto run = [&](int type, const std::string& value) {
    gw::AgentWork w;
    w.set_worktype(static_cast<gw::AgentWorkType>(type));
    google::protobuf::StringValue v;
    v.set_value(value);
    w.mutable_params()->set_value(v.SerializeAsString());
    auto work = table.NewWorkItem(&w, f.log.logger);
    ASSERT_TRUE(work.ok());
    EXPECT_FALSE((*work)->Execute(client, *state, f.core));
  };
  run(gw::SET_SITE_UUID, "s2");
  EXPECT_EQ(state->AgentIdentity(), (AgentIdentity{"t", "s2", "a"}));
  run(gw::SET_AGENT_UUID, "");
  EXPECT_EQ(state->Managed(), ManagedStatus::kUnregistered);  // the next step registers
  run(gw::SET_AGENT_UUID, "a3");
  // The default configuration is passed without the identity set above, so the values found here
  // come from what the first state saved.
  auto again = f.Make(DefaultConfig());
  EXPECT_EQ(again->AgentIdentity(), (AgentIdentity{"t", "s2", "a3"}));
  EXPECT_NE(f.log.sink->Text().find("\"set site id\""), std::string::npos);
}

}  // namespace
}  // namespace tavro::cloud
