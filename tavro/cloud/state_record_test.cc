#include "tavro/cloud/state_record.h"

#include <gtest/gtest.h>

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;

TEST(StateRecordTest, DecodesOverWhatIsHeld) {
  StateData s;
  s.config = DefaultConfig();
  s.config->agent = AgentIdentity{"t", "s", ""};
  ASSERT_FALSE(DecodeStateRecord(nlohmann::json::parse(R"({
    "Config": {"Gateway": null, "runtime": {"Heartbeat": 180000000000},
               "Agent": {"agentUuid": "a"}},
    "LastSync": {"2": "65a0bc00"}})"),
                                 &s));
  EXPECT_FALSE(s.config->gateway);                 // null makes a section absent
  EXPECT_EQ(s.config->runtime->heartbeat, 180s);   // names match without case
  EXPECT_EQ(s.config->runtime->scan_jitter, 300s); // missing members keep their value
  EXPECT_EQ(s.config->agent->site_uuid, "s");
  EXPECT_EQ(s.config->agent->agent_uuid, "a");
  EXPECT_EQ(s.last_sync->at(2), "65a0bc00");
}

// A member of the wrong type is an error and is skipped; it changes
// nothing (its neighbours: OneBadMemberCostsOnlyItself in agent_state_test).
TEST(StateRecordTest, WrongTypesFailAndChangeNothing) {
  for (const char* text : {R"({"Config": {"Gateway": {"Timeout": 1.5}}})", R"({"Config": {"Runtime": {"PowerSave": 1}}})",
                           R"({"Config": {"Device": {"macAndIpAddresses": {"a": 1}}}})", R"({"LastSync": {"x": "1"}})",
                           R"({"LastSync": {"1": 2}})", R"({"Config": []})", R"([1])",
                           R"({"Config": {"Gateway": {"Timeout": 18446744073709551615}}})"}) {
    SCOPED_TRACE(text);
    StateData s;
    s.config = DefaultConfig();
    EXPECT_TRUE(DecodeStateRecord(nlohmann::json::parse(text), &s));
    EXPECT_EQ(s.config->gateway->timeout, 30s);
  }
}

TEST(StateRecordTest, SyncTypeTexts) {
  EXPECT_EQ(SyncTypeText(SyncType::kAp), "ap_sync");
  EXPECT_EQ(SyncTypeText(SyncType::kScan), "scan_sync");
  EXPECT_EQ(SyncTypeText(SyncType::kHeartbeat), "hb_sync");
  EXPECT_EQ(SyncTypeText(static_cast<SyncType>(7)), "");
}

}  // namespace
}  // namespace tavro::cloud
