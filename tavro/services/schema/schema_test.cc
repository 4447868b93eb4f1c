/*
 * Pins the shape of the generated schema, so that a change of names, numbers, order or streaming
 * shows up as a failed test. The first tests start from SchemaFile() and compare descriptors with
 * hand-written tables; the later ones use the generated types to check the helpers, the zero
 * values of unset fields and merging. The tests share no state and may run in any order. An
 * intended schema change needs its table rows changed with it, often in several tests, since index
 * paths depend on declaration order.
 */
#include "tavro/services/schema/schema.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavro::services {
namespace {

namespace gpb = google::protobuf;

const gpb::FileDescriptor* SchemaFile() { return Empty::descriptor()->file(); }

TEST(SchemaTest, FileIdentity) {
  const gpb::FileDescriptor* f = SchemaFile();
  EXPECT_EQ(f->name(), "tavro.proto");
  EXPECT_EQ(f->package(), "services");
  EXPECT_EQ(f->syntax(), gpb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(f->dependency_count(), 0);
  gpb::FileDescriptorProto proto;
  f->CopyTo(&proto);
  // CopyTo leaves the options out when the file declares none, so a single file option added to
  // the schema fails this.
  EXPECT_FALSE(proto.has_options());
  // Comparing pointers, not contents, shows that the pool of linked-in types holds this very
  // descriptor under that name.
  EXPECT_EQ(gpb::DescriptorPool::generated_pool()->FindFileByName("tavro.proto"), f);
}

TEST(SchemaTest, TopLevelDeclarationOrder) {
  // A type's position here is the first number of its index path: ScanCreateRequest is at 8,
  // counting from 0. A type inserted in the middle shifts those that follow; one added at the end
  // shifts none.
  const std::vector<std::string> messages = {
      "Empty", "FeatureStatus", "Features", "FeatureState", "ProxyConfiguration", "GeneralOptions",
      "ThreatDefStatus", "ScanEvent", "ScanCreateRequest", "Scan", "ScanSummary",
      "ScanRemediationRequest", "ScanRemediationResponse", "ScanReport", "ScanReportRemoveRequest",
      "ScanReportRemoveResponse", "ScheduledScansOptions", "ScheduledScanId", "ScheduledScanInfo",
      "ScheduledScan", "ExcludedPaths", "QuarantineEntry", "QuarantineUpdateRequest",
      "QuarantineUpdateResponse", "ActivityEvent", "ApOptions", "ApEvent", "ApRemediationRequest",
      "ApRemediationResponse", "PackageUpdate", "PackageUpdateInfoRequest", "PackageUpdatesResponse",
      "PackageUpdateRequest", "PermissionsResponse"};
  const std::vector<std::string> enums = {"FeatureType", "ScanStatus", "ScanAction", "ScanActionResult",
                                          "ObjectType", "ScanType", "Permission"};
  // A mismatch in the count ends the test, since the loop would otherwise ask the descriptor for
  // an index it does not have.
  ASSERT_EQ(SchemaFile()->message_type_count(), static_cast<int>(messages.size()));
  for (size_t i = 0; i < messages.size(); ++i) EXPECT_EQ(SchemaFile()->message_type(i)->name(), messages[i]);
  ASSERT_EQ(SchemaFile()->enum_type_count(), static_cast<int>(enums.size()));
  for (size_t i = 0; i < enums.size(); ++i) EXPECT_EQ(SchemaFile()->enum_type(i)->name(), enums[i]);
  ASSERT_EQ(SchemaFile()->service_count(), 1);
  EXPECT_EQ(SchemaFile()->service(0)->full_name(), kServiceName);
}

TEST(SchemaTest, MessageIndexPaths) {
  struct Case {
    const gpb::Descriptor* type;
    std::string full_name;
    std::vector<int> path;
  };
  // A map field makes the generator add a nested entry type, reached here by position through
  // nested_type(). Such entries take up indices beside the declared messages: in
  // ScanCreateRequest, Options has 0 and MetaEntry 1.
  const std::vector<Case> cases = {
      {Empty::descriptor(), "services.Empty", {0}},
      {ScanEvent::descriptor(), "services.ScanEvent", {7}},
      {ScanEvent::descriptor()->nested_type(0), "services.ScanEvent.MetaEntry", {7, 0}},
      {ScanCreateRequest_Options::descriptor(), "services.ScanCreateRequest.Options", {8, 0}},
      {ScanCreateRequest::descriptor()->nested_type(1), "services.ScanCreateRequest.MetaEntry", {8, 1}},
      {ScanSummary::descriptor()->nested_type(0), "services.ScanSummary.StatsEntry", {10, 0}},
      {ScanSummary::descriptor()->nested_type(2), "services.ScanSummary.ActionsEntry", {10, 2}},
      {ScanRemediationRequest_Action::descriptor(), "services.ScanRemediationRequest.Action", {11, 0}},
      {ScanReportRemoveResponse_Result::descriptor(), "services.ScanReportRemoveResponse.Result", {15, 0}},
      {ScheduledScanInfo_Status::descriptor(), "services.ScheduledScanInfo.Status", {18, 0}},
      {ScheduledScanInfo_Instance::descriptor(), "services.ScheduledScanInfo.Instance", {18, 1}},
      {ScheduledScan_Options::descriptor(), "services.ScheduledScan.Options", {19, 1}},
      {QuarantineEntry::descriptor()->nested_type(0), "services.QuarantineEntry.MetaEntry", {21, 0}},
      {ActivityEvent_Object::descriptor(), "services.ActivityEvent.Object", {24, 1}},
      {ActivityEvent::descriptor()->nested_type(2), "services.ActivityEvent.DataEntry", {24, 2}},
      {ApEvent::descriptor(), "services.ApEvent", {26}},
      {PermissionsResponse::descriptor(), "services.PermissionsResponse", {33}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type->full_name(), c.full_name);
    EXPECT_EQ(IndexPath(c.type), c.path) << c.full_name;
  }
}

TEST(SchemaTest, EnumIndexPaths) {
  struct Case {
    const gpb::EnumDescriptor* type;
    std::string full_name;
    std::vector<int> path;
  };
  // Enumerations are counted apart from messages, so {18, 1} is Stage here and Instance among the
  // messages. Only the last number is an enumeration index; {5, 0} is the first enumeration inside
  // message 5, GeneralOptions.
  const std::vector<Case> cases = {
      {FeatureType_descriptor(), "services.FeatureType", {0}},
      {ScanType_descriptor(), "services.ScanType", {5}},
      {Permission_descriptor(), "services.Permission", {6}},
      {GeneralOptions_AppIcon_descriptor(), "services.GeneralOptions.AppIcon", {5, 0}},
      {GeneralOptions_AppUpdate_descriptor(), "services.GeneralOptions.AppUpdate", {5, 1}},
      {ScheduledScanInfo_Stage_descriptor(), "services.ScheduledScanInfo.Stage", {18, 1}},
      {QuarantineUpdateRequest_Action_descriptor(), "services.QuarantineUpdateRequest.Action", {22, 0}},
      {ActivityEvent_Completion_descriptor(), "services.ActivityEvent.Completion", {24, 4}},
      {PackageUpdateRequest_Action_descriptor(), "services.PackageUpdateRequest.Action", {32, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type->full_name(), c.full_name);
    EXPECT_EQ(IndexPath(c.type), c.path) << c.full_name;
  }
}

// Field numbers that skip a value, and a few that others rely on.
TEST(SchemaTest, FieldNumbers) {
  struct Case {
    const gpb::Descriptor* type;
    std::vector<std::pair<int, std::string>> fields;
  };
  // ThreatDefStatus has no number 4 and ScheduledScanInfo starts at 2. The binary format carries
  // numbers and not names, so closing a gap by renumbering would change how already encoded
  // messages are read.
  const std::vector<Case> cases = {
      {ThreatDefStatus::descriptor(), {{1, "version"}, {2, "updating"}, {3, "timestamp"}, {5, "progress"}}},
      {ScheduledScanInfo::descriptor(), {{2, "current"}, {3, "last"}, {4, "next"}}},
      {GeneralOptions::descriptor(),
       {{1, "quarantineTtl"}, {2, "scanReportTtl"}, {3, "icon"}, {4, "definitionUpdate"},
        {5, "updates"}, {6, "proxy"}, {7, "reportUsage"}}},
      {ActivityEvent::descriptor(),
       {{1, "observer"}, {2, "action"}, {3, "outcome"}, {4, "completion"}, {5, "source"},
        {6, "target"}, {7, "data"}, {8, "at"}}},
      {ApEvent::descriptor(),
       {{1, "id"}, {2, "at"}, {3, "by"}, {4, "object"}, {5, "type"}, {6, "threat"}, {7, "action"},
        {8, "canDisinfect"}, {9, "meta"}, {10, "threatCategory"}, {11, "threatSeverity"},
        {12, "defVersion"}}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.type->field_count(), static_cast<int>(c.fields.size())) << c.type->full_name();
    for (size_t i = 0; i < c.fields.size(); ++i) {
      // field() takes a position, not a field number: field(3) of ThreatDefStatus is the one
      // numbered 5.
      EXPECT_EQ(c.type->field(i)->number(), c.fields[i].first) << c.type->full_name();
      EXPECT_EQ(c.type->field(i)->name(), c.fields[i].second) << c.type->full_name();
    }
  }
  // Proto3 packs repeated numeric and enumeration fields unless told otherwise, so this fails if
  // the schema switches packing off.
  EXPECT_TRUE(PermissionsResponse::descriptor()->field(0)->is_packed());
}

// Every field, in every message, is declared in number order and keeps its
// own name as its JSON name.
TEST(SchemaTest, FieldsInNumberOrderWithOwnJsonNames) {
  std::vector<const gpb::Descriptor*> all;
  for (int i = 0; i < SchemaFile()->message_type_count(); ++i) all.push_back(SchemaFile()->message_type(i));
  // The list grows while it is walked: nested types are appended and visited later, which reaches
  // every depth without recursion. It is indexed, and its size read afresh each round, because
  // push_back may invalidate iterators.
  for (size_t k = 0; k < all.size(); ++k) {
    for (int i = 0; i < all[k]->nested_type_count(); ++i) all.push_back(all[k]->nested_type(i));
  }
  EXPECT_EQ(all.size(), 54u);  // 46 messages and 8 map entries
  for (const auto* d : all) {
    // An `optional` scalar in proto3 is held in a oneof of its own, so this rules out explicit
    // presence as well as declared oneofs.
    EXPECT_EQ(d->oneof_decl_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      // The default JSON name drops underscores and capitalises the next letter, so a field called
      // `scan_id` would get `scanId` and fail; names already in camel case pass unchanged.
      EXPECT_EQ(d->field(i)->json_name(), d->field(i)->name()) << d->full_name();
      if (i > 0) {
        EXPECT_LT(d->field(i - 1)->number(), d->field(i)->number()) << d->full_name();
      }
    }
  }
}

TEST(SchemaTest, ServiceOperations) {
  struct Op {
    std::string name, in, out;
    bool stream;
  };
  // Rows are matched by position, so they follow the service's declaration order. Message names
  // are given without the package.
  const std::vector<Op> ops = {
      {"GetFeatures", "Empty", "Features", false},
      {"ToggleFeature", "FeatureState", "Empty", false},
      {"GetGeneralOptions", "Empty", "GeneralOptions", false},
      {"SetGeneralOptions", "GeneralOptions", "Empty", false},
      {"GetThreatDefStatus", "Empty", "ThreatDefStatus", false},
      {"ScanCreate", "ScanCreateRequest", "Scan", false},
      {"ScanStart", "Scan", "ScanEvent", true},
      {"ScanPause", "Scan", "Empty", false},
      {"ScanResume", "Scan", "ScanEvent", true},
      {"ScanStop", "Scan", "Empty", false},
      {"ScanHistory", "Empty", "ScanReport", true},
      {"ScanReportSummary", "Scan", "ScanSummary", false},
      {"ScanReportThreats", "Scan", "ScanEvent", true},
      {"RemoveScanReport", "ScanReportRemoveRequest", "ScanReportRemoveResponse", false},
      {"ScanReportRemediate", "ScanRemediationRequest", "ScanRemediationResponse", false},
      {"GetExcludedPaths", "Empty", "ExcludedPaths", false},
      {"AddExcludedPaths", "ExcludedPaths", "Empty", false},
      {"RemoveExcludedPaths", "ExcludedPaths", "Empty", false},
      {"ListQuarantine", "Empty", "QuarantineEntry", true},
      {"UpdateQuarantine", "QuarantineUpdateRequest", "QuarantineUpdateResponse", false},
      {"SetScheduledScansOptions", "ScheduledScansOptions", "Empty", false},
      {"GetScheduledScansOptions", "Empty", "ScheduledScansOptions", false},
      {"ScheduleScan", "ScheduledScan", "Empty", false},
      {"ListScheduledScans", "Empty", "ScheduledScan", true},
      {"RemoveScheduledScan", "ScheduledScanId", "Empty", false},
      {"GetScheduledScanInfo", "Empty", "ScheduledScanInfo", false},
      {"MonitorActivity", "Empty", "ActivityEvent", true},
      {"SetApOptions", "ApOptions", "Empty", false},
      {"GetApOptions", "Empty", "ApOptions", false},
      {"ApHistory", "Empty", "ApEvent", true},
      {"ApPendingRemediation", "Empty", "ApEvent", true},
      {"ApRemediate", "ApRemediationRequest", "ApRemediationResponse", false},
      {"GetPackageUpdates", "Empty", "PackageUpdatesResponse", false},
      {"GetPackageUpdate", "PackageUpdateInfoRequest", "PackageUpdate", false},
      {"HandlePackageUpdate", "PackageUpdateRequest", "Empty", false},
      {"GetPermissions", "Empty", "PermissionsResponse", false},
      {"UpdateDefinitions", "Empty", "Empty", false},
  };
  const gpb::ServiceDescriptor* s = SchemaFile()->service(0);
  // The loop runs over the table, so the count is what catches a method added at the end. The
  // table has 37 rows too, and a new operation needs both changed.
  ASSERT_EQ(s->method_count(), 37);
  for (size_t i = 0; i < ops.size(); ++i) {
    const gpb::MethodDescriptor* m = s->method(static_cast<int>(i));
    EXPECT_EQ(m->name(), ops[i].name);
    EXPECT_EQ(m->input_type()->name(), ops[i].in) << ops[i].name;
    EXPECT_EQ(m->output_type()->name(), ops[i].out) << ops[i].name;
    EXPECT_EQ(m->server_streaming(), ops[i].stream) << ops[i].name;
    EXPECT_FALSE(m->client_streaming()) << ops[i].name;
  }
}

TEST(SchemaTest, EnumText) {
  struct Case {
    std::string got, want;
  };
  // Numbers without a member come back as decimals; proto3 enumerations are open, so a message can
  // really hold such a value. The last row takes the overload with a descriptor, where null means
  // that no members are known.
  const std::vector<Case> cases = {
      {EnumText(Quick), "Quick"},
      {EnumText(Custom), "Custom"},
      {EnumText(static_cast<ScanType>(3)), "3"},
      {EnumText(static_cast<ScanType>(-1)), "-1"},
      {EnumText(ScheduledScanActions), "ScheduledScanActions"},
      {EnumText(static_cast<Permission>(12)), "12"},
      {EnumText(Prompt), "Prompt"},
      {EnumText(GeneralOptions::BW), "BW"},
      {EnumText(GeneralOptions::Install), "Install"},
      {EnumText(ScheduledScanInfo::Filesystem), "Filesystem"},
      {EnumText(QuarantineUpdateRequest::RestoreIgnore), "RestoreIgnore"},
      {EnumText(ActivityEvent::Canceled), "Canceled"},
      {EnumText(static_cast<ActivityEvent_Outcome>(6)), "6"},
      {EnumText(PackageUpdateRequest::Deploy), "Deploy"},
      {EnumText(static_cast<PackageUpdateRequest_Action>(7)), "7"},
      {EnumText(nullptr, 4), "4"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SchemaTest, EnumFromName) {
  EXPECT_EQ(EnumFromName<ScanType>("Full"), Full);
  EXPECT_EQ(EnumFromName<ScheduledScanInfo_Stage>("Filesystem"), ScheduledScanInfo::Filesystem);
  EXPECT_EQ(EnumFromName<QuarantineUpdateRequest_Action>("DisinfectRestore"),
            QuarantineUpdateRequest::DisinfectRestore);
  EXPECT_EQ(EnumFromName<ScanType>("full"), std::nullopt);
  EXPECT_EQ(EnumFromName<ScanType>("3"), std::nullopt);
  EXPECT_EQ(EnumFromName<ScanType>(""), std::nullopt);
}

TEST(SchemaTest, GettersOfAbsentMessagesYieldZeroValues) {
  GeneralOptions options;
  // Reading proxy() while it is absent returns a default instance and does not create the message;
  // mutable_proxy() would.
  EXPECT_FALSE(options.has_proxy());
  EXPECT_EQ(options.proxy().server(), "");
  // An unset enumeration field reads as the member numbered 0 and cannot be told from one set to
  // it. Install, Pending, ScanOp and File are those members, so giving 0 to another would change
  // what an unset field means.
  EXPECT_EQ(options.updates(), GeneralOptions::Install);
  ScheduledScanInfo info;
  EXPECT_FALSE(info.has_current());
  EXPECT_EQ(info.current().state(), ScheduledScanInfo::Pending);
  EXPECT_EQ(info.current().id().name(), "");
  ActivityEvent event;
  EXPECT_EQ(event.observer().kind(), ActivityEvent::ScanOp);
  EXPECT_EQ(event.source().kind(), ActivityEvent::File);
  EXPECT_TRUE(ScanReportRemoveRequest().scans().empty());
}

TEST(SchemaTest, TextForm) {
  ScanCreateRequest req;
  req.set_type(static_cast<ScanType>(3));
  req.mutable_opts()->set_scanarchives(true);
  req.add_location("/tmp/a \"b\"");
  // The text uses the schema's own field names, so the setter is set_scanarchives() but the output
  // says scanArchives. Quotes inside the path are escaped, and type 3, having no member, prints as
  // a number.
  EXPECT_EQ(TextForm(req), "type: 3 opts { scanArchives: true } location: \"/tmp/a \\\"b\\\"\"");
  ScheduledScanId id;
  id.set_type(Full);
  id.set_name("nightly");
  EXPECT_EQ(TextForm(id), "type: Full name: \"nightly\"");
  EXPECT_EQ(TextForm(Empty()), "");
}

TEST(SchemaTest, MergeKeepsNonZeroTargets) {
  GeneralOptions into;
  into.set_reportusage(true);
  into.set_quarantinettl(14);
  GeneralOptions from;
  from.set_quarantinettl(7);
  // `from` has reportusage false, which proto3 cannot tell from unset, so the merge skips it and
  // true survives; 7 is not zero and replaces 14. Such a merge cannot set a scalar back to zero.
  into.MergeFrom(from);
  EXPECT_TRUE(into.reportusage());
  EXPECT_EQ(into.quarantinettl(), 7);
}

}  // namespace
}  // namespace tavro::services
