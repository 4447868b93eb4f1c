/*
 * Runs the policy work from registration to its effects on the fixture's agent, settings, access
 * rights and state. The first two tests cover undecodable parameters and a policy with no
 * sections; the last two share FullPolicy, once with each call succeeding and once with chosen
 * calls failing. A fixed jitter draw keeps the expected scan times exact.
 */
#include "tavro/cloud/work/policy_work.h"

#include <gtest/gtest.h>

#include "tavro/cloud/testing/work_fixture.h"

namespace tavro::cloud {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

class PolicyWorkTest : public ::testing::Test {
 protected:
  // The draw is fixed: a bound above 15 gives 15 and a smaller one gives 0, so FullPolicy's jitter
  // of 30 comes out as a shift of 15 minutes.
  PolicyWorkTest() { RegisterPolicyWork(table, [](int64_t b) { return b > 15 ? 15 : 0; }); }
  // The returned error converts to true on failure, so EXPECT_FALSE(Apply(...)) asserts success.
  base::Error Apply(const gw::Policy& policy) { return f.Run(table, gw::UPDATE_POLICY, &policy); }
  // Reads the rights of a default request context, the same context the tests pass to
  // SetPermissions.
  std::set<services::Permission> StarPermissions() {
    return f.acl->FromContext(services::RequestContext()).Permissions();
  }

  testing::WorkFixture f;
  WorkTable table;
};

TEST_F(PolicyWorkTest, BadParametersBuildNoWork) {
  EXPECT_TRUE(f.Run(table, gw::UPDATE_POLICY, nullptr).Is(ErrInvalidParamCount()));
  EXPECT_TRUE(f.Logged("invalid number of params"));
  gw::AgentWork w;
  w.set_worktype(gw::UPDATE_POLICY);
  // Each 0xff byte has the varint continuation bit set, so the first field tag never ends and
  // protobuf parsing fails.
  w.mutable_params()->set_value("\xff\xff\xff");
  EXPECT_FALSE(table.NewWorkItem(&w, f.log.logger).ok());
  EXPECT_TRUE(f.Logged("invalid policy format"));
  EXPECT_TRUE(f.agent->calls().empty());
}

TEST_F(PolicyWorkTest, EmptyPolicyRemovesScansAndRights) {
  // The rights, the user scan, the excluded path and the old uuid are put in place first, so that
  // each removal checked below has something to remove.
  f.acl->SetPermissions(services::RequestContext(), {services::ScanRun, services::ExclusionActions});
  services::ScheduledScan user;
  user.mutable_id()->set_name("mine");
  f.agent->AddScan(user);
  ASSERT_FALSE(f.settings->AddExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal,
                                            {"/tmp/x"})
                   .error);
  // Takes a copy, changes the uuid alone and hands it back, so the other runtime values stay as
  // the fixture set them.
  RuntimeConfig rt = f.state->RuntimeConfig();
  rt.policy_uuid = "old";
  f.state->OnPolicy(rt);

  gw::Policy policy;  // no sections, empty uuid
  EXPECT_FALSE(Apply(policy));
  EXPECT_TRUE(StarPermissions().empty());
  EXPECT_TRUE(f.agent->scans().empty());
  EXPECT_TRUE(f.agent->all_internal);
  // The user's list stays stored but is out of force.
  EXPECT_EQ(f.settings->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal),
            std::vector<std::string>{});
  // The getter answers from what is loaded, so the stored path shows up again only after this
  // load.
  ASSERT_FALSE(f.settings->LoadExcludedPaths(services::kExclusionTypeLocal));
  EXPECT_EQ(f.settings->GetExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal).size(),
            1u);
  // An empty policy identity: the agent reports itself as initialising.
  EXPECT_EQ(f.state->RuntimeConfig().policy_uuid, "");
  EXPECT_EQ(f.state->Status(), gw::INITIALIZING);
}

// Builds a policy with each section filled. One test applies it as it is; the other clears the
// permissions and later changes one general option.
gw::Policy FullPolicy() {
  gw::Policy policy;
  policy.set_policyuuid("pol-1");
  policy.set_name("Servers");
  for (auto perm : {gw::ScanRun, gw::ScheduleScanManage, gw::ExclusionActions}) policy.add_perms(perm);
  gw::GeneralOptions* g = policy.mutable_generaloptions();
  g->set_heartbeatinterval(7);
  g->set_autodeletequarantine(true);
  g->set_quarantinettl(30);
  // This value does not pass through unchanged: 10 here is expected as 365 in the stored options.
  g->set_scanreportttl(10);
  g->set_definitionupdateinterval(4);
  // Counted in days: 3 becomes the 72 hours expected from GetMaxDefLag.
  g->set_outdateddefinitioninterval(3);
  g->set_laptoppowersavemode(true);
  gw::ScanSetting* s = policy.mutable_scansetting();
  s->mutable_options()->set_scanstartjitter(30);
  s->mutable_options()->set_primaryaction(gw::QUARANTINE);
  s->mutable_options()->set_secondaryaction(gw::DELETE);
  for (int i = 0; i < 2; i++) {  // the same type and name twice: the later one wins
    auto* e = s->add_schedules();
    e->set_scantype(gw::QUICK);
    e->mutable_schedule()->set_hour(10);
    // The first pass gives 10:50 and the second 10:49, so the surviving start time tells which
    // entry won.
    e->mutable_schedule()->set_minute(50 - i);
    // Calling the mutable accessor is enough to mark the options as present, though each field in
    // them keeps its default.
    e->mutable_opts();
  }
  policy.mutable_apsetting()->set_enableactiveprotection(true);
  policy.mutable_apsetting()->set_primaryaction(gw::QUARANTINE);
  policy.mutable_apsetting()->set_secondaryaction(gw::DELETE);
  return policy;
}

TEST_F(PolicyWorkTest, FullPolicyAppliesEveryStepInOrder) {
  services::ScheduledScan user;
  user.mutable_id()->set_name("mine");
  f.agent->AddScan(user);
  EXPECT_FALSE(Apply(FullPolicy()));

  EXPECT_EQ(StarPermissions(), (std::set<services::Permission>{services::ScanRun, services::ScheduleScanManage,
                                                               services::ExclusionActions}));
  services::GeneralOptions g = f.settings->GetGeneralOptions();
  EXPECT_EQ(g.quarantinettl(), 30);
  EXPECT_EQ(g.scanreportttl(), 365);
  EXPECT_EQ(g.definitionupdate(), 4);
  EXPECT_EQ(f.settings->GetMaxDefLag(), hours(72));
  EXPECT_EQ(f.settings->GetScheduledScansOptions().primaryaction(), services::Quarantine);
  EXPECT_EQ(f.settings->GetApOptions().secondaryaction(), services::Delete);
  // ScheduleScanManage: the user's scan stays; the policy's pair leaves one.
  auto scans = f.agent->scans();
  ASSERT_EQ(scans.size(), 2u);
  const services::ScheduledScan& quick = scans.at({services::Quick, "Quick Scan"});
  // The shift crosses the hour: 49 + 15 is 64, so the hour goes from 10 to 11 and minute 4 is
  // left.
  EXPECT_EQ(quick.schedule().hour(), 11);  // 10:49 + 15
  EXPECT_EQ(quick.schedule().minute(), 4);
  std::vector<std::string> calls = f.agent->calls();
  // Both schedule entries reach the agent, hence two identical calls; they share one type and
  // name, so the agent ends up with a single scan.
  std::vector<std::string> want = {"SetGeneralOptions", "SetScheduledScansOptions", "ScheduleScan Quick Scan",
                                   "ScheduleScan Quick Scan", "SetApOptions"};
  const services::Features features = f.settings->GetFeatures();
  // The toggles are expected in the order of the stored feature list, so the expectation is built
  // from that list and not written out.
  for (const auto& st : features.status()) want.push_back("ToggleFeature " + services::EnumText(st.feature()));
  EXPECT_EQ(calls, want);
  for (const auto& t : f.agent->toggles()) {
    if (t.feature() == services::ActiveProtection) {
      EXPECT_TRUE(t.active());
    }
  }
  RuntimeConfig rt = f.state->RuntimeConfig();
  EXPECT_EQ(rt.heartbeat, minutes(7));
  EXPECT_EQ(rt.scan_jitter, minutes(15));
  EXPECT_EQ(rt.policy_uuid, "pol-1");
  EXPECT_EQ(rt.policy_name, "Servers");
  EXPECT_TRUE(rt.power_save);
  EXPECT_TRUE(f.Logged("loading user exclusions"));
  EXPECT_TRUE(f.Logged("policy applied"));
}

TEST_F(PolicyWorkTest, AFailingStepIsLoggedAndTheNextRuns) {
  f.agent->fail = {"SetGeneralOptions", "ListScheduledScans", "ScheduleScan", "ToggleFeature"};
  gw::Policy policy = FullPolicy();
  // With no permissions granted the user's scans are due for removal, as with the empty policy, so
  // this run has to list the scans and meets that failure too.
  policy.clear_perms();
  // Four kinds of call fail, yet the work reports success; the log is where the failures show.
  EXPECT_FALSE(Apply(policy));
  for (const char* msg : {"failed to apply general options", "failed to list scheduled scans",
                          "failed to schedule scan", "failed to toggle feature", "policy applied"}) {
    EXPECT_TRUE(f.Logged(msg)) << msg;
  }
  // What followed the failures still happened.
  EXPECT_EQ(f.settings->GetApOptions().secondaryaction(), services::Delete);
  // The lag limit is in force although SetGeneralOptions failed, so it does not depend on that
  // call.
  EXPECT_EQ(f.settings->GetMaxDefLag(), hours(72));
  EXPECT_EQ(f.state->RuntimeConfig().policy_uuid, "pol-1");

  // A general-options value the store refuses leaves the stored options whole.
  f.agent->fail.clear();
  services::GeneralOptions before = f.settings->GetGeneralOptions();
  // The injected failures are cleared by now, so a refusal of -4 comes from the store itself.
  policy.mutable_generaloptions()->set_quarantinettl(-4);
  EXPECT_FALSE(Apply(policy));
  EXPECT_EQ(f.settings->GetGeneralOptions().quarantinettl(), before.quarantinettl());
}

}  // namespace
}  // namespace tavro::cloud
