/*
 * Runs whole upload passes against a fake gateway, clock and scan store, and checks which reports
 * arrive, where the mark ends and what is logged. The fixture builds one factory, and each Pass
 * makes a fresh work from it, so the filter and the failure record persist between passes as they
 * do in the client. Tests store reports oldest first with falling ids, and step the clock or
 * change the gateway's answer between passes. An Error is true when something failed, so
 * ASSERT_FALSE(Pass()) expects success.
 */
#include "tavro/cloud/upload/scan_report_sync.h"

#include <gtest/gtest.h>

#include "tavro/cloud/map_model.h"
#include "tavro/cloud/upload/upload_test_fixture.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/version/build_info.h"

namespace tavro::cloud::upload {
namespace {

using testing::Unavailable;
using Ids = std::vector<std::string>;
using namespace std::chrono_literals;

// Answers the scheduled-scan query from two public fields. Untouched, it reports no error and no
// current scan, so uploads go ahead; a set error takes precedence over the information.
class ScheduledScans final : public services::UnimplementedTavroAgentServer {
 public:
  base::Error GetScheduledScanInfo(const services::RequestContext&, const services::Empty&,
                                   services::ScheduledScanInfo* out) override {
    if (error) return error;
    *out = info;
    return {};
  }
  services::ScheduledScanInfo info;
  base::Error error;
};

struct ScanSyncTest : testing::UploadFixture, ::testing::Test {
  ScanSyncTest() {
    // The core holds a plain pointer to a member of this fixture, so tests can change the agent's
    // answer after the factory is made.
    core.agent = &agent;
    ScanSyncOptions o;
    o.device = &device;
    o.clock = &clock;
    factory = NewScanReportSyncFactory(o);
  }
  base::Error Pass() {
    auto work = factory(log.logger);
    if (!work.ok()) return work.error();
    return (*work)->Execute(*client, *state, core);
  }
  // A report whose scan ended `ago` before the fake clock's now.
  services::ScanRecord Report(const std::string& id, bool scheduled, std::chrono::seconds ago) {
    services::ScanRecord r;
    r.id = id;
    r.type = scheduled ? services::Quick : services::Custom;
    r.duration = 30s;
    // The start lies back by the age plus the 30-second duration, so the end falls exactly `ago`
    // before now. For 3 minutes the scan starts 3 min 30 s ago, and the hold is measured from its
    // end.
    r.start = clock.Now().Add(-(ago + r.duration));
    if (scheduled) r.meta["scheduled-scan"] = "true";
    return r;
  }
  // A fatal assertion in a helper returns only from the helper, so a failed save is recorded but
  // the test itself carries on.
  void Store(const services::ScanRecord& r) { ASSERT_FALSE(scans.Save(r)); }
  std::string Mark() { return state->LastSync(SyncType::kScan); }

  ScheduledScans agent;
  std::function<base::Result<std::unique_ptr<Work>>(const log::Logger&)> factory;
};

TEST_F(ScanSyncTest, NothingGoesWhileAScheduledScanIsCurrent) {
  // A scheduled report an hour old would go at once, so an empty gateway can only be due to the
  // scan in progress.
  Store(Report("ffff0001", true, 1h));
  agent.info.mutable_current()->mutable_id()->set_type(services::Full);
  agent.info.mutable_current()->mutable_id()->set_name("nightly");
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(gateway.ScanIds().empty());
  const auto* skip = Find("skipping, scheduled scan in progress");
  ASSERT_NE(skip, nullptr);
  EXPECT_EQ((*skip)["type"], "Full");
  EXPECT_EQ((*skip)["name"], "nightly");
  EXPECT_EQ((*skip)["comp"], "scanrep");
}

TEST_F(ScanSyncTest, NoScheduledScanInformationStillSends) {
  Store(Report("ffff0001", true, 1h));
  agent.error = base::Error::New("supervisor not ready");
  ASSERT_FALSE(Pass());
  // The failed query is logged once under "skipping", yet the report below still goes out.
  EXPECT_EQ(Count("skipping"), 1);
  EXPECT_EQ(gateway.ScanIds(), Ids{"ffff0001"});
}

TEST_F(ScanSyncTest, HeldReportKeepsTheMarkAndLaterReportsAreFiltered) {
  Store(Report("ffff0003", true, 20min));   // scheduled, old: sent
  Store(Report("ffff0002", false, 3min));   // local scan, ended 3 minutes ago: held
  Store(Report("ffff0001", true, 1min));    // scheduled, after the held one: sent, filtered
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ScanIds(), (Ids{"ffff0003", "ffff0001"}));
  // The report ffff0001 was accepted after this one, but moving the mark to it would lose the held
  // ffff0002.
  EXPECT_EQ(Mark(), "ffff0003");

  // Still held: nothing new goes, the filtered report is not sent again.
  clock.Advance(5min);
  // The held report is now 3 + 5 = 8 minutes old, still inside the ten-minute hold.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ScanIds(), (Ids{"ffff0003", "ffff0001"}));
  EXPECT_EQ(Mark(), "ffff0003");

  // Past the hold: the held report goes, the mark moves over the filtered one.
  clock.Advance(3min);
  // At 11 minutes the hold is over. Sending ffff0002 moves the mark to it, and as nothing is held
  // any more, the filtered ffff0001 then moves the mark again without a second send.
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ScanIds(), (Ids{"ffff0003", "ffff0001", "ffff0002"}));
  EXPECT_EQ(Mark(), "ffff0001");
}

// The filter lives in memory with the factory, while the mark lives in the agent state. Replacing
// the factory therefore loses only the knowledge of what was sent ahead of the mark.
TEST_F(ScanSyncTest, ANewClientForgetsTheFilter) {
  Store(Report("ffff0002", false, 3min));
  Store(Report("ffff0001", true, 1min));
  ASSERT_FALSE(Pass());
  ScanSyncOptions o;
  o.device = &device;
  o.clock = &clock;
  factory = NewScanReportSyncFactory(o);  // as after a restart
  clock.Advance(10min);
  ASSERT_FALSE(Pass());
  // ffff0001 arrives twice: first past the held report, then again because the new filter does not
  // know it. A restart may repeat a report but does not drop one.
  EXPECT_EQ(gateway.ScanIds(), (Ids{"ffff0001", "ffff0002", "ffff0001"}));
  EXPECT_EQ(Mark(), "ffff0001");
}

TEST_F(ScanSyncTest, AShorterHoldIsHonoured) {
  ScanSyncOptions o;
  o.device = &device;
  o.clock = &clock;
  // The report ended 2 seconds ago, longer than this hold but well within the default, so it goes
  // only if the option is used.
  o.hold = 1s;
  factory = NewScanReportSyncFactory(o);
  Store(Report("ffff0001", false, 2s));
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ScanIds(), Ids{"ffff0001"});
}

TEST_F(ScanSyncTest, AFailedSendEndsThePassAndIsRetriedFirst) {
  Store(Report("ffff0003", true, 1h));
  Store(Report("ffff0002", true, 1h));
  Store(Report("ffff0001", true, 1h));
  gateway.answer = [](const std::string& id) { return id == "ffff0002" ? Unavailable() : grpc::Status::OK; };
  ASSERT_FALSE(Pass());
  // The report after the refused one is not tried in this pass, although the gateway would accept
  // it.
  EXPECT_EQ(gateway.ScanIds(), Ids{"ffff0003"});
  EXPECT_EQ(Mark(), "ffff0003");
  // Index 1 of 3 failed, so 3 - 1 = 2 reports remain, the failed one among them.
  EXPECT_EQ((*Find("scan record sync stopped at a failed send"))["left"], 2);
  gateway.answer = nullptr;
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ScanIds(), (Ids{"ffff0003", "ffff0002", "ffff0001"}));
  EXPECT_EQ(Mark(), "ffff0001");
}

// A report refused for what it is goes by at once, one that keeps failing
// after kMaxFailedPasses passes, one the gateway cannot be reached for
// never; those passed over no longer hold the reports after them.
TEST_F(ScanSyncTest, AReportTheGatewayWillNotTakeIsPassedOver) {
  // The number is the pass in which the middle report is given up; 0 means that it never is.
  const std::pair<grpc::StatusCode, int> cases[] = {
      {grpc::RESOURCE_EXHAUSTED, 1}, {grpc::INTERNAL, kMaxFailedPasses}, {grpc::UNAVAILABLE, 0}};
  int n = 0;
  for (const auto& [code, passed_over_at] : cases) {
    SCOPED_TRACE(code);
    // The number in the ids falls with each case, from fff90 to fff89 and fff88, keeping ids
    // falling as reports get newer.
    const std::string older = "fff" + std::to_string(90 - n) + "003", middle = "fff" + std::to_string(90 - n) + "002",
                      newer = "fff" + std::to_string(90 - n) + "001";
    ++n;
    log.sink->Clear();
    for (const auto& id : {older, middle, newer}) Store(Report(id, true, 1h));
    // The code is copied by an explicit capture because C++17 does not let a lambda capture a
    // structured binding directly.
    gateway.answer = [&, code = code](const std::string& id) {
      return id == middle ? grpc::Status(code, "no") : grpc::Status::OK;
    };
    const size_t before = gateway.ScanIds().size();
    // One pass more than the limit shows that the mark stays put and nothing is sent twice after
    // the middle report has been given up.
    for (int pass = 1; pass <= kMaxFailedPasses + 1; ++pass) {
      ASSERT_FALSE(Pass());
      // For INTERNAL, the passes before kMaxFailedPasses leave the mark on the older report with
      // one report accepted; from that pass on the newer one is accepted too, making two.
      const bool over = passed_over_at != 0 && pass >= passed_over_at;
      EXPECT_EQ(Mark(), over ? newer : older) << "pass " << pass;
      EXPECT_EQ(gateway.ScanIds().size() - before, over ? 2u : 1u) << "pass " << pass;
    }
    // Logged once even though passes continue, since the mark has moved beyond the report and it
    // is not listed again.
    EXPECT_EQ(Count("upload passed over: the gateway will not take it"), passed_over_at != 0 ? 1 : 0);
    gateway.answer = nullptr;
    // Set by hand because the unavailable case leaves its middle and newer reports pending, and
    // they would disturb a case added after it.
    state->SetLastSync(SyncType::kScan, newer);
  }
}

// The counters of a report stay whole; its threat list is cut to fit and
// says how many threats it left out.
TEST_F(ScanSyncTest, AReportWithTooManyThreatsIsSentCut) {
  services::ScanRecord r = Report("ffff0002", true, 1h);
  // The totals say 1500 while only 1200 threats are stored, so the checks can tell counters copied
  // from the record from those counted over the threats.
  r.stats = {{services::File, 1500}};
  r.actions = {{services::Skip, 1500}};
  // Each path is at least 3822 bytes, so 1200 threats need over 4.5 million bytes for their paths
  // alone, more than the list may hold.
  const std::string deep = "/home/ann/" + std::string(3800, 'd') + "/";
  for (int i = 0; i < 1200; ++i) {
    services::ScanEvent e;
    e.set_object(deep + "eicar-" + std::to_string(i) + ".com");
    e.set_type(services::File);
    e.set_threat("EICAR-Test-File");
    (*e.mutable_meta())["sha256"] = std::string(64, 'a');
    r.threats["e" + std::to_string(i)] = std::make_shared<services::DetectedThreat>(e);
  }
  Store(r);
  Store(Report("ffff0001", true, 1h));
  ASSERT_FALSE(Pass());
  ASSERT_EQ(gateway.ScanIds(), (Ids{"ffff0002", "ffff0001"}));
  const gw::ScanResult& m = gateway.scans[0];
  // The limit covers the threat list only; the extra 64 KiB leaves room for the other fields of
  // the message.
  EXPECT_LE(m.ByteSizeLong(), kThreatListLimit + 64 * 1024);
  EXPECT_GT(m.threats_size(), 200);
  EXPECT_LT(m.threats_size(), 1200);
  EXPECT_EQ(m.threats_size() + m.threatsleftout(), 1200);
  EXPECT_EQ(m.threatstats().at(gw::FILE), 1200);
  EXPECT_EQ(m.tracestats().at(gw::FILE), 1500);
  EXPECT_EQ(m.actions().at(gw::SKIP), 1500);
  // The cut belongs to one message: the next report starts its own count and has nothing left out.
  EXPECT_EQ(gateway.scans[1].threatsleftout(), 0);
  const auto* cut = Find("scan report threats cut to fit the message");
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ((*cut)["id"], "ffff0002");
  EXPECT_EQ((*cut)["left_out"], m.threatsleftout());
  EXPECT_EQ(Mark(), "ffff0001");
}

TEST_F(ScanSyncTest, NothingGoesBeforeTheAgentIsRegistered) {
  // With the tenant and agent ids empty the agent counts as unregistered. The pass succeeds but
  // leaves the mark alone, so the same report goes once the identity is set.
  ASSERT_FALSE(state->SetAgentIdentity(AgentIdentity{"", "site-1", ""}));
  Store(Report("ffff0001", true, 1h));
  ASSERT_FALSE(Pass());
  EXPECT_TRUE(gateway.ScanIds().empty());
  EXPECT_EQ(Count("scan record sync waits for registration"), 1);
  ASSERT_FALSE(state->SetAgentIdentity(AgentIdentity{"tenant-1", "site-1", "agent-1"}));
  ASSERT_FALSE(Pass());
  EXPECT_EQ(gateway.ScanIds(), Ids{"ffff0001"});
}

TEST_F(ScanSyncTest, MessageCarriesTheReport) {
  services::ScanRecord r = Report("ffff0001", true, 1h);
  r.def_version = "2026121701";
  r.stats = {{services::File, 120}, {services::Process, 7}, {services::Folder, 9}};
  r.actions = {{services::Quarantine, 2}, {services::Skip, 1}};
  auto threat = [](const std::string& path, services::ObjectType type, const std::string& qid) {
    services::ScanEvent e;
    e.set_object(path);
    e.set_type(type);
    e.set_threat("EICAR-Test-File");
    e.set_action(services::Quarantine);
    e.set_threatcategory(2);
    e.set_threatseverity(5);
    (*e.mutable_meta())["sha256"] = "275a";
    if (!qid.empty()) (*e.mutable_meta())["rem_qid"] = qid;
    return std::make_shared<services::DetectedThreat>(e);
  };
  // Two file threats and one process threat, just one of them quarantined under an id, give
  // distinct numbers for each check below.
  r.threats["e1"] = threat("/a", services::File, "q-1");
  r.threats["e2"] = threat("/b", services::File, "");
  r.threats["e3"] = threat("/c", services::Process, "");
  Store(r);
  ASSERT_FALSE(Pass());
  ASSERT_EQ(gateway.scans.size(), 1u);
  const gw::ScanResult& m = gateway.scans[0];
  EXPECT_EQ(m.scanuuid(), "ffff0001");
  EXPECT_EQ(m.scantype(), gw::QUICK);
  // The record keeps seconds and the message milliseconds; the end adds the 30 seconds that Report
  // sets as the duration.
  EXPECT_EQ(m.starttime().timestamp(), r.start.Unix() * 1000);
  EXPECT_EQ(m.endtime().timestamp(), (r.start.Unix() + 30) * 1000);
  EXPECT_EQ(m.endtime().timezoneoffset(), LocalOffsetTimeZoneMinutes());
  EXPECT_EQ(m.agentidentity().agentuuid(), "agent-1");
  EXPECT_EQ(m.deviceidentity().name(), "host-1");
  EXPECT_EQ(m.policyuuid(), "policy-1");
  EXPECT_EQ(m.agentversion(), version::PackageVersion().LongVersion());
  EXPECT_EQ(m.defversion(), "2026121701");
  EXPECT_EQ(m.tracestats().at(gw::FILE), 120);
  EXPECT_EQ(m.tracestats().at(gw::PROCESS), 7);
  EXPECT_EQ(m.tracestats().at(gw::FOLDER), 9);
  // Counted from the three stored threats, two files and one process, and not from the record's
  // totals of 120 and 7.
  EXPECT_EQ(m.threatstats().size(), 2u);
  EXPECT_EQ(m.threatstats().at(gw::FILE), 2);
  EXPECT_EQ(m.threatstats().at(gw::PROCESS), 1);
  EXPECT_EQ(m.actions().at(gw::QUARANTINE), 2);
  EXPECT_EQ(m.actions().at(gw::SKIP), 1);
  ASSERT_EQ(m.threats_size(), 3);
  // Counts the matches instead of testing a fixed position, so the check does not depend on the
  // order of the threats.
  int with_qid = 0;
  for (const gw::Threat& t : m.threats()) {
    EXPECT_EQ(t.severity(), 5);
    EXPECT_EQ(t.category(), 2);
    EXPECT_EQ(t.actiontaken(), gw::QUARANTINE);
    ASSERT_EQ(t.traces_size(), 1);  // a file trace, whatever the object type
    EXPECT_EQ(t.traces(0).tracetype(), gw::FILE);
    EXPECT_EQ(t.traces(0).attributes().at("sha256"), "275a");
    EXPECT_EQ(t.extattributes().at("sha256"), "275a");
    with_qid += t.quarantineuuid() == "q-1";
  }
  EXPECT_EQ(with_qid, 1);
}

TEST_F(ScanSyncTest, AReportWithoutThreatsStillCarriesItsCounts) {
  services::ScanRecord r = Report("ffff0001", true, 1h);
  r.stats = {{services::File, 3}};
  Store(r);
  ASSERT_FALSE(Pass());
  ASSERT_EQ(gateway.scans.size(), 1u);
  EXPECT_TRUE(gateway.scans[0].threats().empty());
  EXPECT_TRUE(gateway.scans[0].threatstats().empty());
  EXPECT_EQ(gateway.scans[0].tracestats().at(gw::FILE), 3);
}

TEST_F(ScanSyncTest, AHistoryThatCannotBeListedFailsThePass) {
  // Unlike a failed send, a listing error is returned to the caller, since without the ids the
  // pass cannot start.
  scans.list_error = base::Error::New("store unreadable");
  EXPECT_TRUE(Pass());
  EXPECT_EQ(Count("failed to get pending reports"), 1);
}

}  // namespace
}  // namespace tavro::cloud::upload
