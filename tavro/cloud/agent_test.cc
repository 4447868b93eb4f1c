#include "tavro/cloud/agent.h"

#include <gtest/gtest.h>

#include "base/duration.h"
#include "tavro/cloud/testing/agent_fixture.h"
#include "tavro/services/acl_service.h"
#include "tavro/storage/storage.h"

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;
using json = nlohmann::json;

json Registered(const std::string& agent) {
  return {{"identity", {{"tenantUuid", "tenant-gw"}, {"siteUuid", "site-gw"}, {"agentUuid", agent}}},
          {"magicNumber", "m-1"}};
}

json StringWork(const char* type, const std::string& id, const std::string& value) {
  return {{"workType", type}, {"workId", id}, {"params", {{"type", "google.protobuf.StringValue"}, {"value", value}}}};
}

TEST(CloudAgentTest, NothingIsSentBeforeTheAgentIsReadyAndCloseEndsTheWait) {
  testing::AgentFixture f;
  f.ready = 1;
  ASSERT_FALSE(f.Make());
  f.StartReady();
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.agent->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(f.Calls().empty());
  EXPECT_EQ(f.Count("waiting for initialization to complete"), 1);
}

TEST(CloudAgentTest, RegistersThenHeartbeatsAndRunsIdentityWork) {
  testing::AgentFixture f;
  json hb_work = {StringWork("SET_SITE_UUID", "w-1", "site-new"), StringWork("SET_AGENT_UUID", "w-2", "agent-new")};
  f.Script({{"register", Registered("agent-1")}, {"heartbeat", {{"work", hb_work}}}});
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() >= 2; }));
  std::vector<json> reqs = f.Requests();
  EXPECT_EQ(reqs[0]["call"], "Register");
  EXPECT_EQ(reqs[0]["request"]["agentIdentity"]["siteUuid"], "site-1");
  EXPECT_EQ(reqs[0]["request"]["deviceHWId"], "4C4C4544-0000-1000-8000-000000000001");
  EXPECT_EQ(reqs[0]["request"]["deviceIdentity"]["name"], "host-1");
  EXPECT_EQ(reqs[1]["call"], "Heartbeat");
  EXPECT_EQ(reqs[1]["request"]["agentIdentity"]["agentUuid"], "agent-1");
  EXPECT_EQ(reqs[1]["request"].value("status", "PROTECTED"), "INITIALIZING");
  ASSERT_TRUE(Eventually([&] { return f.agent->state().AgentIdentity().agent_uuid == "agent-new"; }));
  EXPECT_EQ(f.agent->state().AgentIdentity().site_uuid, "site-new");
  EXPECT_EQ(f.agent->state().RuntimeConfig().magic_number, "m-1");
  // Without a policy every step registers again, followed by a heartbeat.
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() >= 4; }));
  EXPECT_EQ(f.Calls()[2], "Register");
  EXPECT_EQ(f.Calls()[3], "Heartbeat");
  // First start without local permissions: "*" gets all but app updates.
  auto perms = f.acl.FromContext(services::RequestContext()).Permissions();
  EXPECT_FALSE(perms.empty());
  EXPECT_EQ(perms.count(services::AppManageUpdates), 0u);
}

TEST(CloudAgentTest, UnauthenticatedForgetsTheAgentAndRegistersAgain) {
  testing::AgentFixture f;
  f.config.agent->agent_uuid = "agent-old";
  f.config.runtime->policy_uuid = "policy-1";
  f.Script({{"heartbeat", {{"status", 16}}}, {"register", {{"status", 16}}}});
  ASSERT_FALSE(f.Make());
  EXPECT_TRUE(f.acl.FromContext(services::RequestContext()).Permissions().empty());  // registered before: no first-run grant
  f.StartReady();
  // Heartbeat 16 -> re-registering in the same step; register 16 -> no
  // heartbeat after it.
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() >= 2; }));
  EXPECT_EQ(f.Calls()[0], "Heartbeat");
  EXPECT_EQ(f.Calls()[1], "Register");
  ASSERT_TRUE(Eventually([&] { return f.Count("re-registering") == 1; }));
  // The agent has handled the refused registration before the script
  // changes.
  ASSERT_TRUE(Eventually([&] { return f.Count("failed to register") >= 1; }));
  EXPECT_EQ(f.agent->state().Managed(), ManagedStatus::kUnregistered);
  EXPECT_EQ(f.agent->state().AgentIdentity().site_uuid, "site-1");  // tenant and site stay
  // The next tick registers; once the gateway accepts, a heartbeat follows
  // and no second one.
  f.Script({{"register", Registered("agent-2")}});
  ASSERT_TRUE(Eventually([&] { return f.agent->state().AgentIdentity().agent_uuid == "agent-2"; }));
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() >= 5 && f.Calls().back() == "Heartbeat"; }));
  EXPECT_GE(f.Count("failed to register"), 1);
}

// Losing the agent UUID does not make a machine new: first-run permissions
// are given only where no policy was ever held and permissions were never
// set (the access-control record is written by every change).
TEST(CloudAgentTest, FirstRunPermissionsOnlyOnAMachineThatNeverHeldAPolicy) {
  struct Case {
    const char* name;
    const char* key;     // a record stored before the start, or null
    const char* record;
    bool granted;
  };
  for (const Case& c : {Case{"new machine", nullptr, nullptr, true},
                        Case{"permissions set before", services::kAclRecordKey.data(), "{}", false},
                        Case{"policy held before", kStateKey,
                             R"({"Config": {"Runtime": {"PolicyUuid": "pol-locked"}, "Agent": {"siteUuid": "s"}}})",
                             false}}) {
    SCOPED_TRACE(c.name);
    testing::AgentFixture f;
    if (c.key != nullptr) {
      ASSERT_FALSE(f.store->SaveJson(storage::StoreType::kSvccfg, c.key,
                                     [&](base::JsonWriter& w) { w.Raw(c.record); }));
    }
    ASSERT_FALSE(f.Make());
    EXPECT_EQ(f.agent->state().Managed(), ManagedStatus::kUnregistered);
    EXPECT_EQ(f.acl.FromContext(services::RequestContext()).Permissions().empty(), !c.granted);
  }
}

// Close comes while a work item runs: the items after it are left to the
// gateway's next answer, and the stop does not wait for them.
TEST(CloudAgentTest, CloseStopsAWorkListBetweenItems) {
  testing::AgentFixture f;
  f.config.agent->agent_uuid = "agent-1";
  f.config.runtime->policy_uuid = "p-1";
  f.config.runtime->heartbeat = std::chrono::hours(1);
  std::atomic<bool> running{false};
  // A work that lasts until the client closes (its calls then fail at once).
  class UntilClosed : public Work {
   public:
    explicit UntilClosed(std::atomic<bool>* running) : running_(running) {}
    base::Error Execute(GatewayClient& client, AgentState&, services::CoreServices&) override {
      running_->store(true);
      gw::HeartbeatResponse ignored;
      while (client.Heartbeat(gw::HeartbeatRequest(), &ignored).error_code() != grpc::CANCELLED) {
        std::this_thread::sleep_for(20ms);  // polls the client, paced
      }
      return {};
    }

   private:
    std::atomic<bool>* running_;
  };
  f.work.Register(gw::QUICK_SCAN, [&](const gw::AgentWork*, const log::Logger&) -> base::Result<std::unique_ptr<Work>> {
    return std::unique_ptr<Work>(new UntilClosed(&running));
  });
  json work = {{{"workType", "QUICK_SCAN"}, {"workId", "w-1"}}, StringWork("SET_SITE_UUID", "w-2", "site-late")};
  f.Script({{"heartbeat", {{"work", work}}}});
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return running.load(); }));
  EXPECT_FALSE(f.agent->Close());
  EXPECT_EQ(f.agent->state().AgentIdentity().site_uuid, "site-1");
  EXPECT_EQ(f.Count("execution succeeded"), 1);
}

TEST(CloudAgentTest, StalledAndAbsentGatewaysMeetTheDeadlineAndTheLoopGoesOn) {
  testing::AgentFixture f;
  f.config.gateway->timeout = 200ms;
  f.Script({{"register", {{"delayMs", 60000}}}});
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return f.Count("failed to register") >= 2; }));
  EXPECT_NE(f.log.sink->Text().find("DeadlineExceeded"), std::string::npos);
  f.gateway->Shutdown();  // and a gateway that is gone
  ASSERT_TRUE(Eventually([&] { return f.log.sink->Text().find("Unavailable") != std::string::npos; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.agent->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(CloudAgentTest, CloseCancelsACallInFlight) {
  testing::AgentFixture f;
  f.config.gateway->timeout = 60s;
  f.Script({{"register", {{"delayMs", 60000}}}});
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(f.agent->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_NE(f.log.sink->Text().find("Canceled"), std::string::npos);
}

TEST(CloudAgentTest, IntervalsChangeWithPolicyAndBadOnesKeepTheOneInUse) {
  testing::AgentFixture f;
  f.config.agent->agent_uuid = "agent-1";
  f.config.runtime->policy_uuid = "p-1";
  f.config.runtime->heartbeat = 0s;  // a runtime table without heartbeat_freq
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return f.Count("init timers") == 1; }));
  EXPECT_EQ(f.Count("interval is not positive, keeping the one in use"), 1);  // the built-in 120 s
  RuntimeConfig r = f.agent->state().RuntimeConfig();
  r.heartbeat = 150ms;
  f.agent->state().OnPolicy(r);
  f.agent->Heartbeat();  // a step; the new interval is in force from the next turn
  ASSERT_TRUE(Eventually([&] { return f.Count("heartbeat interval changed") == 1; }));
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() >= 5; }));
  r.heartbeat = -1s;
  f.agent->state().OnPolicy(r);
  f.agent->Heartbeat();
  ASSERT_TRUE(Eventually([&] { return f.Count("interval is not positive, keeping the one in use") == 2; }));
  size_t before = f.Calls().size();
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() >= before + 3; }));  // still ticking at 150 ms
  for (const std::string& c : f.Calls()) EXPECT_EQ(c, "Heartbeat");
}

// Intervals past any sense (here the largest a record can hold) are
// saturated before a timer adds them: no overflow, no storm of steps.
TEST(CloudAgentTest, TheLargestIntervalsSaturateBeforeTheTimersAddThem) {
  testing::AgentFixture f;
  f.config.agent->agent_uuid = "agent-1";
  f.config.runtime->policy_uuid = "p-1";
  f.config.runtime->heartbeat = std::chrono::nanoseconds(INT64_MAX);
  f.config.runtime->even_sync_timer = std::chrono::nanoseconds(INT64_MAX);
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return f.Count("init timers") == 1; }));
  const double longest = std::chrono::duration<double>(base::kLongestDuration).count();
  for (const std::string& l : f.log.sink->Lines()) {
    json j = json::parse(l);
    if (j["msg"] != "init timers") continue;
    EXPECT_EQ(j["heartbeat"], longest);
    EXPECT_EQ(j["event_sync"], longest);
  }
  f.agent->Heartbeat();  // the loop still takes requests
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() == 2; }));
  EXPECT_EQ(f.Calls(), (std::vector<std::string>{"Heartbeat", "Heartbeat"}));
}

// A heartbeat that takes longer than its interval (a slow gateway, a long
// work item) still leaves the event synchronisation its turns.
TEST(CloudAgentTest, HeartbeatsSlowerThanTheirIntervalLeaveTheEventSyncItsTurn) {
  struct CountingWork final : Work {
    explicit CountingWork(std::atomic<int>& runs) : runs(runs) {}
    base::Error Execute(GatewayClient&, AgentState&, services::CoreServices&) override {
      ++runs;
      return {};
    }
    std::atomic<int>& runs;
  };
  testing::AgentFixture f;
  f.config.agent->agent_uuid = "agent-1";
  f.config.runtime->policy_uuid = "p-1";
  f.config.runtime->heartbeat = 100ms;
  f.config.runtime->even_sync_timer = 100ms;
  f.Script({{"heartbeat", {{"delayMs", 300}}}});
  std::atomic<int> syncs{0};
  f.event_sync[SyncType::kAp] = [&](const log::Logger&) -> base::Result<std::unique_ptr<Work>> {
    return std::unique_ptr<Work>(new CountingWork(syncs));
  };
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return syncs.load() >= 2; })) << f.log.sink->Text();
  EXPECT_GE(f.Calls().size(), 2u);  // and the heartbeats went on
}

TEST(CloudAgentTest, HeartbeatRequestsRunOneStepAtOnceAndCoalesce) {
  testing::AgentFixture f;
  f.config.agent->agent_uuid = "agent-1";
  f.config.runtime->policy_uuid = "p-1";
  f.config.runtime->heartbeat = 1h;
  f.Script({{"heartbeat", {{"delayMs", 400}}}});
  ASSERT_FALSE(f.Make());
  f.StartReady();
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() == 1; }));  // the first step, still answering
  // Two requests during the step join into one.
  std::thread a([&] { f.agent->Heartbeat(); });
  std::thread b([&] { f.agent->Heartbeat(); });
  a.join();
  b.join();
  ASSERT_TRUE(Eventually([&] { return f.Calls().size() == 2; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(f.Calls().size(), 2u);
}

TEST(CloudAgentTest, ARequestTheLoopCannotTakeGivesWayToTheStop) {
  testing::AgentFixture f;
  f.ready = 1;  // the loop stays in its readiness wait
  ASSERT_FALSE(f.Make());
  f.StartReady();
  base::Context stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.Cancel();
  });
  f.agent->Heartbeat(stop);
  stopper.join();
  EXPECT_FALSE(f.agent->Close());
  f.agent->Heartbeat();  // after Close: returns at once
  EXPECT_TRUE(f.Calls().empty());
}

}  // namespace
}  // namespace tavro::cloud
