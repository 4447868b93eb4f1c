/*
 * Drives the five scan work types against the fixture's fake agent. The first test looks at the
 * scans that start orders create, the second at which scan the control orders act on, and the
 * third at what a whole work list logs when some of its items fail.
 */
#include "tavro/cloud/work/scan_work.h"

#include <gtest/gtest.h>

#include <google/protobuf/wrappers.pb.h>

#include "tavro/cloud/testing/work_fixture.h"

namespace tavro::cloud {
namespace {

TEST(ScanWorkTest, StartsAreOneOffScheduledScansReplacedByName) {
  testing::WorkFixture f;
  WorkTable table;
  RegisterScanWork(table);
  google::protobuf::StringValue ignored;
  ignored.set_value("x");
  // The same order is run with a parameter and without one, and both succeed, since the parameter
  // is not read.
  EXPECT_FALSE(f.Run(table, gw::QUICK_SCAN, &ignored));
  EXPECT_FALSE(f.Run(table, gw::QUICK_SCAN, nullptr));
  EXPECT_FALSE(f.Run(table, gw::FULL_SCAN, nullptr));
  auto scans = f.agent->scans();
  // Three orders leave two scans, because the second quick scan took the place of the first.
  ASSERT_EQ(scans.size(), 2u);
  const services::ScheduledScan& q = scans.at({services::Quick, "Quick Scan (D)"});
  EXPECT_FALSE(q.has_schedule());
  EXPECT_EQ(q.location_size(), 0);
  EXPECT_TRUE(q.enabled());
  EXPECT_FALSE(q.opts().triggerfull());
  EXPECT_TRUE(q.opts().scanarchives());
  EXPECT_TRUE(q.opts().scanemails());
  EXPECT_EQ(scans.count({services::Full, "Full Scan (D)"}), 1u);
  EXPECT_TRUE(f.Logged("starting quick scan"));
  EXPECT_TRUE(f.Logged("starting full scan"));
  EXPECT_TRUE(f.agent->all_internal);

  f.agent->fail = {"ScheduleScan"};
  EXPECT_EQ(f.Run(table, gw::FULL_SCAN, nullptr).Text(), "ScheduleScan failed");
}

TEST(ScanWorkTest, PauseResumeStopActOnTheCurrentScheduledScanOnly) {
  testing::WorkFixture f;
  WorkTable table;
  RegisterScanWork(table);
  // Nothing current: each logs its line and succeeds.
  EXPECT_FALSE(f.Run(table, gw::PAUSE_SCAN, nullptr));
  EXPECT_FALSE(f.Run(table, gw::RESUME_SCAN, nullptr));
  EXPECT_FALSE(f.Run(table, gw::CANCEL_SCAN, nullptr));
  for (const char* msg : {"pause: no current scheduled scan", "resume: no current scheduled scan",
                          "stop: no current scheduled scan"}) {
    EXPECT_TRUE(f.Logged(msg)) << msg;
  }
  // A current instance without a scan is the same.
  f.agent->info.mutable_current();
  // The mutable_current() call above makes has_current() true while has_scan() stays false, so
  // this run depends on the second half of the check in Execute.
  EXPECT_FALSE(f.Run(table, gw::PAUSE_SCAN, nullptr));

  f.agent->info.mutable_current()->mutable_scan()->set_id("scan-7");
  EXPECT_FALSE(f.Run(table, gw::PAUSE_SCAN, nullptr));
  EXPECT_FALSE(f.Run(table, gw::RESUME_SCAN, nullptr));  // its event is dropped
  EXPECT_FALSE(f.Run(table, gw::CANCEL_SCAN, nullptr));
  std::vector<std::string> acts;
  for (const auto& c : f.agent->calls()) {
    // Searching backwards from position 0 matches a prefix only, which keeps ScanPause, ScanResume
    // and ScanStop and leaves out names that merely contain "Scan".
    if (c.rfind("Scan", 0) == 0) acts.push_back(c);
  }
  // Exactly three entries also shows that the earlier runs, which had no scan, never reached a
  // scan action.
  EXPECT_EQ(acts, (std::vector<std::string>{"ScanPause scan-7", "ScanResume scan-7", "ScanStop scan-7"}));
  EXPECT_TRUE(f.agent->all_internal);

  f.agent->fail = {"ScanPause"};
  EXPECT_EQ(f.Run(table, gw::PAUSE_SCAN, nullptr).Text(), "ScanPause failed");
  // The assignment replaces the earlier set, so ScanPause no longer fails; the cancel order now
  // stops at the lookup, before ScanStop is tried.
  f.agent->fail = {"GetScheduledScanInfo"};
  EXPECT_EQ(f.Run(table, gw::CANCEL_SCAN, nullptr).Text(), "GetScheduledScanInfo failed");
}

TEST(ScanWorkTest, RefusedScanActionsAreNotLoggedAsSucceeded) {
  testing::WorkFixture f;
  WorkTable table;
  RegisterScanWork(table);
  f.agent->info.mutable_current()->mutable_scan()->set_id("scan-7");
  // Pause is left working and stands last in the list, so its success also shows that the list
  // goes on after two failed items.
  f.agent->fail = {"ScanResume", "ScanStop"};
  google::protobuf::RepeatedPtrField<gw::AgentWork> items;
  const std::pair<gw::AgentWorkType, const char*> list[] = {
      {gw::RESUME_SCAN, "w-resume"}, {gw::CANCEL_SCAN, "w-cancel"}, {gw::PAUSE_SCAN, "w-pause"}};
  for (const auto& [type, id] : list) {
    gw::AgentWork* w = items.Add();
    w->set_worktype(type);
    w->set_workid(id);
  }
  RunWorkList(table, items, f.log.logger, f.client, *f.state, f.core);
  std::vector<std::string> succeeded;
  // Success lines are matched to their orders by work id, so a refused item logged as succeeded
  // would appear here as an extra id.
  for (const nlohmann::json& l : f.log.Lines()) {
    if (l["msg"] == "execution succeeded") succeeded.push_back(l["id"]);
  }
  EXPECT_EQ(succeeded, std::vector<std::string>{"w-pause"});
}

}  // namespace
}  // namespace tavro::cloud
