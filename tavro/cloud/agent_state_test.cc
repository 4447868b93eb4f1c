#include "tavro/cloud/agent_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/channel.h"
#include "base/file.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/testing/state_fixture.h"
#include "base/testing/golden.h"

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;

Config Configured() {
  Config c = DefaultConfig();
  c.SetSite("site-cmd", "tenant-cmd", "");
  c.SetGateway("127.0.0.1:18083", false);
  return c;
}

TEST(AgentStateTest, FirstStartUsesTheConfigurationAndTheFirstChangeWritesTheRecord) {
  testing::StateFixture f;
  auto s = f.Make(Configured());
  EXPECT_EQ(s->AgentIdentity().site_uuid, "site-cmd");
  EXPECT_EQ(s->Managed(), ManagedStatus::kUnregistered);
  EXPECT_EQ(s->Status(), gw::INITIALIZING);
  EXPECT_FALSE(s->IsConfigured());
  EXPECT_EQ(s->GatewayTimeout(), 30s);
  EXPECT_FALSE(base::ReadFile(f.StoredPath()).ok());
  s->OnHeartbeat();
  EXPECT_EQ(s->LastSync(SyncType::kHeartbeat), "65a0bc00");
  EXPECT_TRUE(base::ReadFile(f.StoredPath()).ok());
}

TEST(AgentStateTest, StoredValuesWinButEmptyStoredIdentityFieldsDoNot) {
  testing::StateFixture f;
  {
    Config c = Configured();
    c.agent->site_uuid.clear();
    c.runtime->policy_uuid = "stored-policy";
    auto s = f.Make(c);
    gw::RegisterResponse r;
    r.mutable_agentidentity()->set_agentuuid("agent-1");
    r.mutable_agentidentity()->set_tenantuuid("tenant-gw");
    r.set_magicnumber("42");
    s->OnRegister(r);
    s->Close();
  }
  Config again = Configured();
  again.runtime->policy_uuid = "file-policy";
  auto s = f.Make(again);
  EXPECT_EQ(s->RuntimeConfig().policy_uuid, "stored-policy");
  EXPECT_EQ(s->RuntimeConfig().magic_number, "42");
  EXPECT_EQ(s->AgentIdentity().agent_uuid, "agent-1");
  EXPECT_EQ(s->AgentIdentity().tenant_uuid, "tenant-gw");
  EXPECT_EQ(s->AgentIdentity().site_uuid, "site-cmd");  // not stored when empty: the command line's stays
  EXPECT_EQ(s->Managed(), ManagedStatus::kRegistered);
  EXPECT_EQ(s->Status(), gw::PROTECTED);
}

TEST(AgentStateTest, RegistrationWithoutIdentityForgetsTheAgent) {
  testing::StateFixture f;
  auto s = f.Make(Configured());
  gw::RegisterResponse r;
  r.mutable_agentidentity()->set_agentuuid("a");
  s->OnRegister(r);
  EXPECT_EQ(s->Managed(), ManagedStatus::kRegistered);
  s->OnRegister(gw::RegisterResponse());
  EXPECT_EQ(s->Managed(), ManagedStatus::kUnregistered);
  EXPECT_EQ(s->Snapshot().config->agent, std::nullopt);
}

TEST(AgentStateTest, SetAgentIdentityRefusesAbsentValues) {
  testing::StateFixture f;
  auto s = f.Make(Configured());
  EXPECT_TRUE(s->SetAgentIdentity(std::nullopt).Is(ErrInvalidArguments()));
  EXPECT_FALSE(base::ReadFile(f.StoredPath()).ok());  // no save
  EXPECT_FALSE(s->SetAgentIdentity(AgentIdentity{"t", "s", "a"}));
  EXPECT_EQ(s->AgentIdentity().agent_uuid, "a");

  // A record that stored no configuration leaves nothing to change.
  base::testing::WriteFile(f.StoredPath(), "{\"Config\": null}");
  auto empty = f.Make(Configured());
  EXPECT_TRUE(empty->SetAgentIdentity(AgentIdentity{}).Is(ErrInvalidState()));
}

TEST(AgentStateTest, BadRecordsAndUnwritableStoresAreLoggedNotFatal) {
  testing::StateFixture f;
  base::testing::WriteFile(f.StoredPath(), "{\"Config\": {\"Runtime\": {\"Heartbeat\": \"2m\"}}}");
  auto s = f.Make(Configured());
  EXPECT_EQ(s->RuntimeConfig().heartbeat, 120s);  // the configuration's value stays
  EXPECT_NE(f.log.sink->Text().find("failed to load agent state"), std::string::npos);

  if (geteuid() != 0) {
    ASSERT_EQ(chmod((f.dir.path() + "/store/svccfg").c_str(), 0500), 0);
    s->OnHeartbeat();
    EXPECT_NE(f.log.sink->Text().find("failed to save state"), std::string::npos);
    EXPECT_NE(s->LastSync(SyncType::kHeartbeat), "");  // the change stays in memory
    chmod((f.dir.path() + "/store/svccfg").c_str(), 0700);
  }
}

TEST(AgentStateTest, OnPolicyAnnouncesAfterReleasingTheLock) {
  testing::StateFixture f;
  auto s = f.Make(Configured());
  base::Channel<services::ActivityEventPtr> ch(1);
  f.core.Activity()->Register(&ch);
  std::string seen_policy;
  std::thread listener([&] {
    std::optional<services::ActivityEventPtr> e = ch.Receive();
    ASSERT_TRUE(e);
    // A listener that reads the state while the event is delivered, as the
    // activity monitor does.
    seen_policy = s->RuntimeConfig().policy_uuid;
    EXPECT_EQ((*e)->observer().id(), "permissions");
    EXPECT_EQ((*e)->target().kind(), ::services::ActivityEvent_ObjectKind_Permissions);
    EXPECT_EQ((*e)->completion(), ::services::ActivityEvent_Completion_Notify);
  });
  RuntimeConfig r = s->RuntimeConfig();
  r.policy_uuid = "p-2";
  s->OnPolicy(r);
  listener.join();
  EXPECT_EQ(seen_policy, "p-2");
  EXPECT_TRUE(s->IsConfigured());
  f.core.Activity()->Unregister(&ch);
}

TEST(AgentStateTest, StoredFormMatchesTheGoldenRecord) {
  testing::StateFixture f;
  Config c = Configured();
  c.gateway->ca_file = "/not/stored.pem";
  c.device = DeviceIdentity{"mac-1", "", "MacBookPro15,1", "macOS", "10.14.6", {{"aa:bb:cc:dd:ee:ff", "10.0.0.9"}},
                            "ann", "en_US"};
  auto s = f.Make(c);
  s->SetLastSync(SyncType::kAp, "ap-7");
  s->SetLastSync(SyncType::kScan, "scan-9");
  s->OnHeartbeat();
  base::Result<std::string> stored = base::ReadFile(f.StoredPath());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, base::testing::GoldenFile(std::string(TAVRO_CLOUD_TESTDATA) + "/tcloud.json", *stored));
  // And it reads back into the same state.
  StateData back;
  back.config = Config{};
  ASSERT_FALSE(DecodeStateRecord(nlohmann::json::parse(*stored), &back));
  StateData want = s->Snapshot();
  want.config->gateway->ca_file.clear();
  EXPECT_EQ(back.config->gateway->url, want.config->gateway->url);
  EXPECT_EQ(back.config->device, want.config->device);
  EXPECT_EQ(back.last_sync, want.last_sync);
}

}  // namespace
}  // namespace tavro::cloud
