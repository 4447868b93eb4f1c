/*
 * Checks AgentState against real record files and captured log lines. A typical test makes a state
 * from Configured(), changes it or plants a record beforehand, and then compares the accessors,
 * the file and the log. Covered are precedence between record and configuration, tolerance of bad
 * records, the bounds on durations, the announcement of a policy and the stored form.
 */
#include "tavro/cloud/agent_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/channel.h"
#include "base/duration.h"
#include "base/file.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/policy.h"
#include "tavro/cloud/testing/state_fixture.h"
#include "base/testing/golden.h"

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;

// Each comparison adds 0 or 1, so the sum is the number of lines carrying the warning for a
// duration that was not positive.
int Warned(const platform::testing::LogCapture& log) {
  int n = 0;
  for (const nlohmann::json& l : log.Lines()) n += l["msg"] == base::kNotPositiveKept;
  return n;
}

// A baseline with neither agent UUID nor policy, so a new state is unregistered and initializing.
// The "-cmd" suffix lets a test tell these values from stored ones.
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
  // Making a state must not write; the file appears with the first change.
  EXPECT_FALSE(base::ReadFile(f.StoredPath()).ok());
  s->OnHeartbeat();
  // The fixture's clock gives a repeatable time: 0x65a0bc00 is 1705032704 seconds.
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
    // The response names no site UUID and OnRegister replaces the identity as a whole, so the
    // record is saved without one.
    r.mutable_agentidentity()->set_tenantuuid("tenant-gw");
    r.set_magicnumber("42");
    s->OnRegister(r);
    s->Close();
  }
  Config again = Configured();
  // A rival policy UUID in the configuration shows which side wins after the restart.
  again.runtime->policy_uuid = "file-policy";
  auto s = f.Make(again);
  EXPECT_EQ(s->RuntimeConfig().policy_uuid, "stored-policy");
  EXPECT_EQ(s->RuntimeConfig().magic_number, "42");
  EXPECT_EQ(s->AgentIdentity().agent_uuid, "agent-1");
  EXPECT_EQ(s->AgentIdentity().tenant_uuid, "tenant-gw");
  EXPECT_EQ(s->AgentIdentity().site_uuid, "site-cmd");  // not stored when empty: the command line's stays
  EXPECT_EQ(s->Managed(), ManagedStatus::kRegistered);
  // PROTECTED follows from the stored policy UUID, not from the registration.
  EXPECT_EQ(s->Status(), gw::PROTECTED);
}

TEST(AgentStateTest, RegistrationWithoutIdentityForgetsTheAgent) {
  testing::StateFixture f;
  auto s = f.Make(Configured());
  gw::RegisterResponse r;
  r.mutable_agentidentity()->set_agentuuid("a");
  s->OnRegister(r);
  EXPECT_EQ(s->Managed(), ManagedStatus::kRegistered);
  // An empty response has no identity, so the agent section is dropped, not kept from the first
  // registration.
  s->OnRegister(gw::RegisterResponse());
  EXPECT_EQ(s->Managed(), ManagedStatus::kUnregistered);
  // Looks at the section through Snapshot, since AgentIdentity() would answer with the built-in
  // identity and hide that it is gone.
  EXPECT_EQ(s->Snapshot().config->agent, std::nullopt);
}

TEST(AgentStateTest, SetAgentIdentityRefusesAbsentValues) {
  testing::StateFixture f;
  auto s = f.Make(Configured());
  EXPECT_TRUE(s->SetAgentIdentity(std::nullopt).Is(ErrInvalidArguments()));
  EXPECT_FALSE(base::ReadFile(f.StoredPath()).ok());  // no save
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the call
  // succeeded.
  EXPECT_FALSE(s->SetAgentIdentity(AgentIdentity{"t", "s", "a"}));
  EXPECT_EQ(s->AgentIdentity().agent_uuid, "a");

  // A record that stored no configuration leaves nothing to change.
  base::testing::WriteFile(f.StoredPath(), "{\"Config\": null}");
  // The explicit null in the record removes the configuration that Configured() supplied, which is
  // the one way here to reach the invalid state.
  auto empty = f.Make(Configured());
  EXPECT_TRUE(empty->SetAgentIdentity(AgentIdentity{}).Is(ErrInvalidState()));
}

TEST(AgentStateTest, BadRecordsAndUnwritableStoresAreLoggedNotFatal) {
  testing::StateFixture f;
  // The heartbeat is stored as a count of nanoseconds, so the text "2m" has the wrong type and
  // makes the decode report an error.
  base::testing::WriteFile(f.StoredPath(), "{\"Config\": {\"Runtime\": {\"Heartbeat\": \"2m\"}}}");
  auto s = f.Make(Configured());
  EXPECT_EQ(s->RuntimeConfig().heartbeat, 120s);  // the configuration's value stays
  EXPECT_NE(f.log.sink->Text().find("failed to load agent state"), std::string::npos);

  // Root is not held back by permission bits, so the save would succeed and the check would fail.
  if (geteuid() != 0) {
    // Without write permission on the directory the record cannot be saved, while reading still
    // works.
    ASSERT_EQ(chmod((f.dir.path() + "/store/svccfg").c_str(), 0500), 0);
    s->OnHeartbeat();
    EXPECT_NE(f.log.sink->Text().find("failed to save state"), std::string::npos);
    EXPECT_NE(s->LastSync(SyncType::kHeartbeat), "");  // the change stays in memory
    // Gives the permission back so that the directory's contents can be removed afterwards.
    chmod((f.dir.path() + "/store/svccfg").c_str(), 0700);
  }
}

// A record with one member of the wrong type keeps all the rest: the agent
// never loses its identity or its sync marks to a neighbour's fault.
TEST(AgentStateTest, OneBadMemberCostsOnlyItself) {
  testing::StateFixture f;
  // Each section mixes members of the wrong type with good ones: a text for Ssl, a number for
  // PowerSave and name, a list for tenantUuid, a number as mark "1" and a mark key that is no
  // number.
  base::testing::WriteFile(f.StoredPath(), R"({
    "Config": {"Gateway": {"Ssl": "yes", "Url": "gw.example:18083", "Timeout": 5000000000},
               "Runtime": {"PowerSave": 1, "PolicyUuid": "pol-7", "Heartbeat": 300000000000},
               "Device": {"name": 5, "osName": "macOS"},
               "Agent": {"tenantUuid": ["t"], "siteUuid": "site-7", "agentUuid": "agent-7"}},
    "LastSync": {"0": "ap-3", "1": 4, "x": "y", "2": "65a0bc00"}})");
  auto s = f.Make(Configured());
  EXPECT_NE(f.log.sink->Text().find("failed to load agent state"), std::string::npos);
  // The tenant was a list, so the command line's value stays, while its two neighbours come from
  // the record.
  EXPECT_EQ(s->AgentIdentity(), (AgentIdentity{"tenant-cmd", "site-7", "agent-7"}));
  EXPECT_EQ(s->Managed(), ManagedStatus::kRegistered);
  EXPECT_EQ(s->LastSync(SyncType::kAp), "ap-3");
  EXPECT_EQ(s->LastSync(SyncType::kHeartbeat), "65a0bc00");
  // Mark "1" held the number 4 instead of text and is dropped, so it reads as never synchronised.
  EXPECT_EQ(s->LastSync(SyncType::kScan), "");
  EXPECT_EQ(s->RuntimeConfig().policy_uuid, "pol-7");
  // 300000000000 nanoseconds are 300 s.
  EXPECT_EQ(s->RuntimeConfig().heartbeat, 300s);
  // The number 1 is not taken for a boolean, so the configuration's false stays.
  EXPECT_FALSE(s->RuntimeConfig().power_save);
  EXPECT_EQ(s->GatewayTimeout(), 5s);
  EXPECT_EQ(s->Snapshot().config->gateway->url, "gw.example:18083");
  ASSERT_TRUE(s->Snapshot().config->device);
  EXPECT_EQ(s->Snapshot().config->device->os_name, "macOS");
}

// One rule for every duration that reaches the loop, the calls or the
// supervisor, whatever brings it: zero or negative keeps the value in use
// (the built-in one at first) with the loop's warning, and every value is
// saturated before any arithmetic.
TEST(AgentStateTest, DurationsFromEveryInputFollowOneRule) {
  using std::chrono::nanoseconds;
  const nanoseconds longest = base::kLongestDuration;
  // Zero and a negative test the fallback, the 32-bit maximum a plain value, and the 64-bit
  // maximum the saturation.
  const int64_t values[] = {0, -1, INT32_MAX, INT64_MAX};
  // What each value becomes for an input measured in nanoseconds.
  auto want_ns = [&](int64_t v, nanoseconds in_use) {
    if (v <= 0) return in_use;
    // INT32_MAX nanoseconds is about 2.1 s and passes unchanged; of these values INT64_MAX alone
    // is cut to the longest duration.
    return v == INT64_MAX ? longest : nanoseconds(v);
  };
  for (int64_t v : values) {
    SCOPED_TRACE(v);
    const bool kept = v <= 0;
    // tcloud.toml: the three durations of the file.
    {
      testing::StateFixture f;
      Config c = Configured();
      ASSERT_FALSE(DecodeConfig(base::Sprintf("[gateway]\ngateway_url = \"127.0.0.1:1\"\nconnect_timeout = %lld\n"
                                              "[runtime]\nheartbeat_freq = %lld\nevent_sync_freq = %lld\n",
                                              static_cast<long long>(v), static_cast<long long>(v),
                                              static_cast<long long>(v)),
                                &c));
      auto s = f.Make(c);
      EXPECT_EQ(s->GatewayTimeout(), want_ns(v, 30s));
      EXPECT_EQ(s->RuntimeConfig().heartbeat, want_ns(v, 120s));
      EXPECT_EQ(s->RuntimeConfig().even_sync_timer, want_ns(v, 60s));
      // One warning for each of the three durations, or none when the values are positive.
      EXPECT_EQ(Warned(f.log), kept ? 3 : 0);
      // What is saved is what is in use.
      s->Close();
      nlohmann::json stored = nlohmann::json::parse(*base::ReadFile(f.StoredPath()));
      // The corrected value is what gets written, so a restart does not meet the bad one again.
      EXPECT_EQ(stored["Config"]["Gateway"]["Timeout"], want_ns(v, 30s).count());
    }
    // The stored record's durations.
    {
      testing::StateFixture f;
      base::testing::WriteFile(
          f.StoredPath(),
          base::Sprintf(R"({"Config": {"Gateway": {"Timeout": %lld}, "Runtime": {"Heartbeat": %lld, "EvenSyncTimer": %lld}}})",
                        static_cast<long long>(v), static_cast<long long>(v), static_cast<long long>(v)));
      auto s = f.Make(Configured());
      EXPECT_EQ(s->GatewayTimeout(), want_ns(v, 30s));
      EXPECT_EQ(s->RuntimeConfig().heartbeat, want_ns(v, 120s));
      EXPECT_EQ(s->RuntimeConfig().even_sync_timer, want_ns(v, 60s));
      // A policy's runtime section handed to the state: the same rule,
      // the value in use kept.
      RuntimeConfig r = s->RuntimeConfig();
      r.heartbeat = nanoseconds(v);
      r.even_sync_timer = nanoseconds(v);
      s->OnPolicy(r);
      // The inner call is the value in use after loading, the outer one applies the rule to the
      // policy on top. For v = 0 both steps keep 120 s; for INT64_MAX both give the longest
      // duration.
      EXPECT_EQ(s->RuntimeConfig().heartbeat, want_ns(v, want_ns(v, 120s)));
      EXPECT_EQ(s->RuntimeConfig().even_sync_timer, want_ns(v, want_ns(v, 60s)));
    }
    // The policy's durations (32-bit on the wire: int64 max arrives as -1).
    {
      platform::testing::LogCapture log;
      // Narrowing INT64_MAX leaves -1, so that value joins the kept cases here and INT32_MAX is
      // the one that tests the upper bounds.
      const int32_t w = static_cast<int32_t>(v);
      gw::GeneralOptions o;
      o.set_heartbeatinterval(w);
      o.set_outdateddefinitioninterval(w);
      o.set_definitionupdateinterval(w);
      o.set_autodeletequarantine(true);
      o.set_quarantinettl(w);
      o.set_autodeletescanhistory(true);
      o.set_scanreportttl(w);
      InternalPolicy p;
      // Seven minutes differs from the built-in 120 s, so a kept value cannot be mistaken for a
      // fallback to the default. The three settings below likewise have values to be kept.
      p.runtime.heartbeat = std::chrono::minutes(7);  // in use
      p.gen_opts.set_definitionupdate(30);
      p.gen_opts.set_quarantinettl(14);
      p.gen_opts.set_scanreportttl(15);
      MapGeneralOptions(o, &p, log.logger);
      const bool w_kept = w <= 0;
      EXPECT_EQ(p.runtime.heartbeat, w_kept ? nanoseconds(std::chrono::minutes(7))
                                            : nanoseconds(std::chrono::minutes(kMaxHeartbeatMinutes)));
      // No lag was set beforehand, so keeping the value in use means zero here.
      EXPECT_EQ(p.max_def_lag, w_kept ? nanoseconds(0) : nanoseconds(std::chrono::hours(24) * kMaxPolicyDays));
      EXPECT_EQ(p.gen_opts.definitionupdate(), w_kept ? 30 : INT32_MAX);  // the supervisor saturates it
      EXPECT_EQ(p.gen_opts.quarantinettl(), w_kept ? 14 : kMaxPolicyDays);
      EXPECT_EQ(p.gen_opts.scanreportttl(), w_kept ? 15 : kMaxPolicyDays);
      // Five intervals were set above, and each one that is not positive warns once.
      EXPECT_EQ(Warned(log), w_kept ? 5 : 0);
    }
  }
}

TEST(AgentStateTest, OnPolicyAnnouncesAfterReleasingTheLock) {
  testing::StateFixture f;
  auto s = f.Make(Configured());
  base::Channel<services::ActivityEventPtr> ch(1);
  // Registered before OnPolicy runs, so the event cannot be missed.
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
  // Joining first makes the listener's write to seen_policy visible to this thread before it is
  // read.
  listener.join();
  // The new UUID shows that the section was already replaced when the event arrived.
  EXPECT_EQ(seen_policy, "p-2");
  EXPECT_TRUE(s->IsConfigured());
  // The broadcaster was given the channel's address, and the channel is destroyed before the
  // fixture, so it is taken off first.
  f.core.Activity()->Unregister(&ch);
}

TEST(AgentStateTest, StoredFormMatchesTheGoldenRecord) {
  testing::StateFixture f;
  Config c = Configured();
  // Set to show that the path stays out of the record: the golden file would differ if it were
  // written.
  c.gateway->ca_file = "/not/stored.pem";
  c.device = DeviceIdentity{"mac-1", "", "MacBookPro15,1", "macOS", "10.14.6", {{"aa:bb:cc:dd:ee:ff", "10.0.0.9"}},
                            "ann", "en_US"};
  auto s = f.Make(c);
  s->SetLastSync(SyncType::kAp, "ap-7");
  s->SetLastSync(SyncType::kScan, "scan-9");
  // The mark is repeatable because the fixture's clock is, which a comparison with a fixed file
  // needs.
  s->OnHeartbeat();
  base::Result<std::string> stored = base::ReadFile(f.StoredPath());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, base::testing::GoldenFile(std::string(TAVRO_CLOUD_TESTDATA) + "/tcloud.json", *stored));
  // And it reads back into the same state.
  StateData back;
  // Decoding starts from an empty Config, not from Configured(), so the values compared below must
  // come from the record.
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
