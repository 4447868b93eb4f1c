/*
 * Pins the parts of the gateway protocol that the agent relies on. The first tests cover the names
 * and numbers in the type registry, the filter key and the text form of enumeration values. The
 * others put generated messages through serialization and parsing to fix how unlisted enumeration
 * numbers, absent submessages, oneof members and unset fields behave, with a golden file holding
 * the exact request bytes.
 */
#include "tavro/cloud/gateway_types.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "base/testing/golden.h"

namespace tavro::cloud {
namespace {

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

TEST(GatewayTypesTest, RegistersNamesAsTheGatewayKnowsThem) {
  ASSERT_FALSE(InitGatewayPackage());
  const services::TypeRegistry& t = GatewayTypes();
  const std::string p = "com.tavro.tcloud.gateway.agent.grpc.";
  // Nested messages keep the dot of their full name, as in ScanSchedule.Schedule, unlike the
  // nested enumerations checked further down.
  for (const char* m : {"RegisterRequest", "ScanSchedule.Schedule", "ScanSchedule.Options", "AgentEvent",
                        "DelayNotification", "ScanTrace"}) {
    EXPECT_TRUE(Has(t.MessageNames(), p + m)) << m;
  }
  // The protobuf compiler generates an entry message for each map field; these two must be found
  // although no one declares them as messages.
  EXPECT_NE(t.FindMessage(p + "DeviceIdentity.MacAndIpAddressesEntry"), nullptr);
  EXPECT_NE(t.FindMessage(p + "ScanResult.TraceStatsEntry"), nullptr);
  for (const char* e : {"AgentStatus", "AgentWorkType", "Permission", "UIOptions_AppIcon",
                        "QuarantineAction_Action", "AgentUpdateStatus_Status", "ScheduledScanOptions_NotificationOptions"}) {
    EXPECT_TRUE(Has(t.EnumKeys(), p + e)) << e;
  }
  const services::EnumTable* work = t.FindEnum(p + "AgentWorkType");
  ASSERT_NE(work, nullptr);
  // The number 14 has no name in the enumeration, which the later tests use as their example of an
  // unlisted value.
  EXPECT_EQ(work->names.count(14), 0u);
  EXPECT_EQ(work->values.at("UPDATE_EXCLUSIONS"), 17);
  // A second start changes nothing.
  EXPECT_FALSE(InitGatewayPackage());
  // HexEncode writes lower-case digits, so the expected text is lower case although the source
  // constant is upper case. Both iterators are valid together because HashSeedKey returns a
  // reference to the same array each time.
  EXPECT_EQ(base::HexEncode(std::string(HashSeedKey().begin(), HashSeedKey().end())),
            "93c1e7a45b28f6d0c3e9a71b54f82d6e0b7c39a1e5f48d26c0a93b7e15d4f862");
}

TEST(GatewayTypesTest, EnumTextIsTheNameOrTheNumber) {
  EXPECT_EQ(StatusText(9), "9");
  EXPECT_EQ(StatusText(gw::UNINSTALLED), "UNINSTALLED");
  EXPECT_EQ(WorkTypeText(5), "QUICK_SCAN");
  EXPECT_EQ(WorkTypeText(14), "14");
}

TEST(GatewayTypesTest, UnknownWorkTypesSurviveARoundTrip) {
  // This depends on the enumeration being open: the parsed field keeps the raw number. With a
  // closed enumeration, an unlisted number such as 14 would read back as the default value.
  for (int type : {11, 14, 99}) {
    gw::AgentWork w;
    w.set_worktype(static_cast<gw::AgentWorkType>(type));
    w.set_workid("w1");
    gw::AgentWork back;
    ASSERT_TRUE(back.ParseFromString(w.SerializeAsString()));
    EXPECT_EQ(back.worktype(), type);
    EXPECT_EQ(back.SerializeAsString(), w.SerializeAsString());
  }
}

TEST(GatewayTypesTest, AbsentMessagesReadAsEmpty) {
  gw::RegisterResponse r;
  EXPECT_FALSE(r.has_agentidentity());
  // Reading an absent submessage gives its default instance, not a null pointer. Only the has_
  // method tells an absent identity from one that was sent empty.
  EXPECT_EQ(r.agentidentity().agentuuid(), "");
  gw::HeartbeatResponse h;
  EXPECT_EQ(h.workitems_size(), 0);
}

TEST(GatewayTypesTest, OneofTakesTheLastMemberOnTheWire) {
  gw::AgentEvent scan;
  scan.mutable_scanstatus()->set_scanpercent(40);
  gw::AgentEvent update;
  update.mutable_agentupdatestatus()->set_updatetype(gw::AgentUpdateStatus_UpdateType_DEFINITIONS);
  gw::AgentEvent both;
  // Parsing two serialized messages joined end to end acts like merging the second into the first.
  // Setting agentupdatestatus clears scanstatus, since a oneof holds one member at a time.
  ASSERT_TRUE(both.ParseFromString(scan.SerializeAsString() + update.SerializeAsString()));
  EXPECT_TRUE(both.has_agentupdatestatus());
  EXPECT_FALSE(both.has_scanstatus());
}

// The client's requests in wire form: the fields it never sets (digest,
// needsReboot) are not on the wire.
TEST(GatewayTypesTest, RequestsMatchTheirGoldenWireForm) {
  gw::RegisterRequest reg;
  reg.mutable_agentidentity()->set_tenantuuid("t-1");
  reg.mutable_agentidentity()->set_siteuuid("s-1");
  reg.mutable_deviceidentity()->set_name("host");
  (*reg.mutable_deviceidentity()->mutable_macandipaddresses())["02:00:00:00:00:01"] = "10.0.0.2";
  reg.set_devicehwid("4C4C4544-0000-1000-8000-000000000001");
  reg.set_policyuuid("p-1");
  gw::HeartbeatRequest hb;
  *hb.mutable_agentidentity() = reg.agentidentity();
  // Set on the heartbeat's own copy of the identity, so the registration above is still serialized
  // without an agent uuid.
  hb.mutable_agentidentity()->set_agentuuid("a-1");
  hb.set_status(gw::PROTECTED);
  hb.set_policyuuid("p-1");
  hb.set_agentversion("1.2.3.4");
  hb.set_defversion("0");
  auto hex = [](const std::string& b) { return base::HexEncode(b) + "\n"; };
  // One line of hex per message. The address map holds a single entry, so protobuf's unspecified
  // map order cannot change the bytes.
  std::string got = hex(reg.SerializeAsString()) + hex(hb.SerializeAsString());
  EXPECT_EQ(got, base::testing::GoldenFile(std::string(TAVRO_CLOUD_TESTDATA) + "/requests.hex", got));
  // The fields the client never sets are not on the wire.
  gw::RegisterRequest reg_back;
  ASSERT_TRUE(reg_back.ParseFromString(reg.SerializeAsString()));
  std::vector<const google::protobuf::FieldDescriptor*> set;
  // ListFields reports only fields that are present, which makes it a check on what was really
  // sent.
  reg_back.GetReflection()->ListFields(reg_back, &set);
  for (const auto* f : set) EXPECT_NE(f->number(), 5);
  gw::HeartbeatRequest hb_back;
  ASSERT_TRUE(hb_back.ParseFromString(hb.SerializeAsString()));
  // ListFields empties the vector before filling it, so nothing from the registration carries over
  // into this check.
  hb_back.GetReflection()->ListFields(hb_back, &set);
  for (const auto* f : set) EXPECT_LT(f->number(), 7);
}

}  // namespace
}  // namespace tavro::cloud
