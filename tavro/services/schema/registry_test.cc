/*
 * Pins the registry's contents against the schema: which names it holds, in what order, and how
 * the lookups answer. The tests share the process-wide registry that Types() returns, so the
 * fixture asserts that the package is started before each of them. Three tests compare whole
 * ordered lists, so adding or renaming a message, map field or enumeration in the schema means
 * changing the lists here. The other two go through the finders and the name and number tables.
 */
#include "tavro/services/schema/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavro/services/schema/package.h"
#include "tavro/services/schema/testing/init.h"

namespace tavro::services {
namespace {

namespace gpb = google::protobuf;
using FD = gpb::FieldDescriptor;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::EnsurePackage()); }
};

TEST_F(RegistryTest, MessageNamesInRegistrationOrder) {
  // The order is depth first: "services.ScanCreateRequest.Options" follows its parent and comes
  // before "services.Scan". Map entry types must not appear here, although protobuf counts them as
  // nested types.
  const std::vector<std::string> want = {
      "services.Empty", "services.FeatureStatus", "services.Features", "services.FeatureState",
      "services.ProxyConfiguration", "services.GeneralOptions", "services.ThreatDefStatus",
      "services.ScanEvent", "services.ScanCreateRequest", "services.ScanCreateRequest.Options",
      "services.Scan", "services.ScanSummary", "services.ScanRemediationRequest",
      "services.ScanRemediationRequest.Action", "services.ScanRemediationResponse",
      "services.ScanRemediationResponse.Result", "services.ScanReport",
      "services.ScanReportRemoveRequest", "services.ScanReportRemoveResponse",
      "services.ScanReportRemoveResponse.Result", "services.ScheduledScansOptions",
      "services.ScheduledScanId", "services.ScheduledScanInfo", "services.ScheduledScanInfo.Status",
      "services.ScheduledScanInfo.Instance", "services.ScheduledScan",
      "services.ScheduledScan.Schedule", "services.ScheduledScan.Options", "services.ExcludedPaths",
      "services.QuarantineEntry", "services.QuarantineUpdateRequest",
      "services.QuarantineUpdateRequest.EntryUpdate", "services.QuarantineUpdateResponse",
      "services.QuarantineUpdateResponse.Result", "services.ActivityEvent",
      "services.ActivityEvent.Observer", "services.ActivityEvent.Object", "services.ApOptions",
      "services.ApEvent", "services.ApRemediationRequest", "services.ApRemediationResponse",
      "services.PackageUpdate", "services.PackageUpdateInfoRequest", "services.PackageUpdatesResponse",
      "services.PackageUpdateRequest", "services.PermissionsResponse"};
  EXPECT_EQ(Types().MessageNames(), want);
}

TEST_F(RegistryTest, MapEntries) {
  struct Want {
    std::string name;
    FD::Type key, value;
  };
  // Entries are compared by position, so the order counts too: messages in registration order, and
  // the three of ScanSummary sorted by field name.
  const std::vector<Want> want = {
      {"services.ScanEvent.MetaEntry", FD::TYPE_STRING, FD::TYPE_STRING},
      {"services.ScanCreateRequest.MetaEntry", FD::TYPE_STRING, FD::TYPE_STRING},
      {"services.ScanSummary.ActionsEntry", FD::TYPE_INT32, FD::TYPE_INT32},
      {"services.ScanSummary.StatsEntry", FD::TYPE_INT32, FD::TYPE_INT32},
      {"services.ScanSummary.ThreatsEntry", FD::TYPE_INT32, FD::TYPE_INT32},
      {"services.QuarantineEntry.MetaEntry", FD::TYPE_STRING, FD::TYPE_STRING},
      {"services.ActivityEvent.DataEntry", FD::TYPE_STRING, FD::TYPE_STRING},
      {"services.ApEvent.MetaEntry", FD::TYPE_STRING, FD::TYPE_STRING},
  };
  const auto& got = Types().MapEntries();
  // This has to stop the test on a mismatch, because the loop indexes `got` up to the size of
  // `want`.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].key_type, want[i].key) << want[i].name;
    EXPECT_EQ(got[i].value_type, want[i].value) << want[i].name;
    EXPECT_NE(Types().FindMessage(want[i].name), nullptr) << want[i].name;
  }
}

TEST_F(RegistryTest, EnumKeysWithUnderscoresForNestedOnes) {
  // The seven top-level enumerations come first, then the nested ones in the order of their
  // enclosing messages.
  const std::vector<std::string> want = {
      "services.FeatureType", "services.ScanStatus", "services.ScanAction",
      "services.ScanActionResult", "services.ObjectType", "services.ScanType", "services.Permission",
      "services.GeneralOptions_AppIcon", "services.GeneralOptions_AppUpdate",
      "services.ScheduledScanInfo_State", "services.ScheduledScanInfo_Stage",
      "services.QuarantineUpdateRequest_Action", "services.ActivityEvent_ObserverKind",
      "services.ActivityEvent_ObjectKind", "services.ActivityEvent_Action",
      "services.ActivityEvent_Outcome", "services.ActivityEvent_Completion",
      "services.PackageUpdateRequest_Action"};
  EXPECT_EQ(Types().EnumKeys(), want);
  // The dotted form is protobuf's own full name, not a registry key, so it finds nothing.
  EXPECT_EQ(Types().FindEnum("services.ScheduledScanInfo.State"), nullptr);
  EXPECT_EQ(Types().FindEnum("services.Nothing"), nullptr);
}

TEST_F(RegistryTest, LookUpByName) {
  const gpb::Descriptor* d = Types().FindMessage("services.ScheduledScanInfo.Instance");
  ASSERT_NE(d, nullptr);
  // The same pointer is expected, since the registry stores the generated descriptors themselves
  // and not copies.
  EXPECT_EQ(d, ScheduledScanInfo_Instance::descriptor());
  auto msg = Types().NewMessage("services.ScheduledScanInfo.Instance");
  ASSERT_NE(msg, nullptr);
  // The cast succeeds only if NewMessage made the generated class, which is what code using the
  // typed accessors relies on.
  EXPECT_NE(dynamic_cast<ScheduledScanInfo_Instance*>(msg.get()), nullptr);
  // Messages are the reverse of enumerations: they are keyed by the dotted full name, so the
  // underscore form of the C++ class is unknown.
  EXPECT_EQ(Types().FindMessage("services.ScheduledScanInfo_Instance"), nullptr);
  // FindMessage gives null for this name, and NewMessage passes that on instead of asking the
  // factory for a prototype.
  EXPECT_EQ(Types().NewMessage("services.Nothing"), nullptr);

  const EnumTable* state = Types().FindEnum("services.ScheduledScanInfo_State");
  ASSERT_NE(state, nullptr);
  const std::map<int32_t, std::string> names = {{0, "Pending"}, {1, "Running"}, {2, "Paused"}, {3, "Complete"}};
  EXPECT_EQ(state->names, names);
  EXPECT_EQ(state->values.at("Complete"), 3);
  EXPECT_EQ(state->values.size(), 4u);
}

// Each table holds exactly the declared members, and the two tables of an
// enumeration are inverse to each other and to EnumText.
TEST_F(RegistryTest, TablesMatchMembers) {
  for (const auto& key : Types().EnumKeys()) {
    const EnumTable* t = Types().FindEnum(key);
    ASSERT_NE(t, nullptr) << key;
    // Catches members that share a number: `names` would keep one of them and be smaller than the
    // declared count.
    EXPECT_EQ(t->names.size(), static_cast<size_t>(t->descriptor->value_count())) << key;
    EXPECT_EQ(t->values.size(), t->names.size()) << key;
    for (const auto& [number, name] : t->names) {
      EXPECT_EQ(EnumText(t->descriptor, number), name) << key;
      // at() throws for a missing name, so a gap in `values` fails the test as well as a wrong
      // number does.
      EXPECT_EQ(t->values.at(name), number) << key;
    }
  }
  const auto& perms = Types().Tables<Permission>();
  // Members 0 to 11 are twelve and number 13 makes thirteen; 12 must stay absent rather than
  // appear as an empty name.
  EXPECT_EQ(perms.names.size(), 13u);
  EXPECT_EQ(perms.names.count(12), 0u);
  EXPECT_EQ(perms.values.at("ScheduledScanActions"), 13);
  EXPECT_EQ(Types().Tables<ScanType>().values.at("Custom"), 2);
  // Tables finds a nested enumeration by its descriptor, so the C++ type is enough and no key has
  // to be spelled out.
  EXPECT_EQ(Types().Tables<QuarantineUpdateRequest_Action>().values.at("RestoreIgnore"), 2);
}

}  // namespace
}  // namespace tavro::services
