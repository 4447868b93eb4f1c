/*
 * The pruning tasks run here against fake stores, with retentions set in the fixture's settings.
 * Records are given an age relative to the fixture's clock, a task goes through PreExec and
 * Execute, and the checks look at what is left in the store and at the logged count. Retentions
 * that the setter refuses are written into the settings file, which replaces the settings manager
 * on the way.
 */
#include "tavro/tasks/prune_tasks.h"

#include <gtest/gtest.h>

#include <limits>

#include "tavro/services/fake_quarantine_plugin.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/schema/security_context.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/task_test_support.h"

namespace tavro::tasks {
namespace {

constexpr int64_t kDay = 86400;

class PruneTasksTest : public testing::TaskFixture {
 protected:
  void SetTtl(int quarantine_days, int report_days) {
    ::services::GeneralOptions o = settings_->GetGeneralOptions();
    o.set_quarantinettl(quarantine_days);
    o.set_scanreportttl(report_days);
    // A retention not above 0 is refused by the setter; the stored record
    // may still hold one (an older version, a hand edit).
    if (quarantine_days > 0 && report_days > 0) {
      ASSERT_FALSE(settings_->SetGeneralOptions(services::AclLocalSecurityContext(), o));
    } else {
      ForceOptions(o);
    }
  }
  void ForceOptions(const ::services::GeneralOptions& o);

  void AddDetection(const std::string& id, int64_t age_days) {
    ::services::ApEvent ev;
    ev.set_id(id);
    // The store takes seconds, so an age of 15 days is now minus 1,296,000.
    ev.set_at(clock_.Now().Unix() - age_days * kDay);
    ASSERT_FALSE(ap_.Save(ev));
  }

  // The history fakes share the fixture's clock, so record age and pruning limit are measured from
  // the same moment.
  services::FakeApHistory ap_{&clock_};
  services::FakeScanHistory scans_{&clock_};
  services::FakeQuarantinePlugin quarantine_;
};

// The old manager is destroyed here, and a task keeps a plain pointer to the one it got in
// PreExec. A test that forces options therefore has to do so before Pre.
void PruneTasksTest::ForceOptions(const ::services::GeneralOptions& o) {
  // Written straight into the stored record and read back by a new store.
  settings_.reset();
  core_.settings = nullptr;
  const std::string path = dir_.path() + "/store/svccfg/settings.json";
  std::string stored = base::testing::ReadFile(path);
  auto j = nlohmann::json::parse(stored);
  j["General"]["quarantineTtl"] = o.quarantinettl();
  j["General"]["scanReportTtl"] = o.scanreportttl();
  base::testing::WriteFile(path, j.dump());
  auto m = services::NewSettingsManager(store_.get(), log::Logger());
  ASSERT_TRUE(m.ok()) << m.error().Text();
  settings_ = std::move(*m);
  core_.settings = settings_.get();
  // Makes sure that loading kept the value as written; a corrected one would let the tests pass
  // without reaching the case they are meant for.
  ASSERT_EQ(settings_->GetGeneralOptions().scanreportttl(), o.scanreportttl()) << stored;
}

TEST_F(PruneTasksTest, DetectionsOlderThanTheReportRetentionGo) {
  core_.ap_history = &ap_;
  SetTtl(30, 14);
  // One day on either side of the 14-day report retention: 15 days goes, 13 stays. The quarantine
  // value of 30 would have kept both.
  AddDetection("old", 15);
  AddDetection("young", 13);
  PruneApHistoryTask task;
  ASSERT_TRUE(*Pre(task));
  ASSERT_FALSE(task.Execute(base::Context()));
  EXPECT_EQ(ap_.size(), 1u);
  EXPECT_TRUE(ap_.Get("young").ok());
  EXPECT_TRUE(Logged("ap events pruned successful", {R"x("count":1)x"})) << log_out_->Text();
}

TEST_F(PruneTasksTest, QuarantineRetentionIsReadAtEveryRun) {
  core_.quarantine = &quarantine_;
  // This fake has no clock and needs its present time set by hand.
  quarantine_.now = clock_.Now();
  quarantine_.Add("/a", "t", clock_.Now().Add(-std::chrono::hours(24 * 10)));
  quarantine_.Add("/b", "t", clock_.Now().Add(-std::chrono::hours(24 * 3)));
  PruneQuarantineTask task;
  ASSERT_TRUE(*Pre(task));
  // Changed after PreExec on purpose. With 20 days both entries, 10 and 3 days old, stay; with 5
  // days the same task removes the older one.
  SetTtl(20, 14);
  ASSERT_FALSE(task.Execute(base::Context()));
  EXPECT_EQ(quarantine_.Size(), 2u);
  SetTtl(5, 14);
  ASSERT_FALSE(task.Execute(base::Context()));
  EXPECT_EQ(quarantine_.Size(), 1u);
  EXPECT_TRUE(Logged("checking quarantine records"));
  EXPECT_TRUE(Logged("quarantine pruned successful", {R"x("count":1)x"})) << log_out_->Text();
}

TEST_F(PruneTasksTest, FailedAttemptsCountAndErrorsFailTheRun) {
  core_.quarantine = &quarantine_;
  core_.scan_history = &scans_;
  SetTtl(5, 5);
  // The quarantine holds no entries, so the logged count of 2 comes from the failed attempts
  // alone, and the run still succeeds.
  quarantine_.prune_failed = 2;
  PruneQuarantineTask q;
  ASSERT_TRUE(*Pre(q));
  ASSERT_FALSE(q.Execute(base::Context()));
  EXPECT_TRUE(Logged("quarantine pruned successful", {R"x("count":2)x"})) << log_out_->Text();

  scans_.list_error = base::Error::New("disk gone");
  PruneScanHistoryTask s;
  ASSERT_TRUE(*Pre(s));
  base::Error err = s.Execute(base::Context());
  EXPECT_EQ(err.Text(), "disk gone");
  EXPECT_TRUE(Logged("checking scan reports"));
  EXPECT_TRUE(Logged("scan records prune failed", {R"x("error":"disk gone")x"})) << log_out_->Text();
}

TEST_F(PruneTasksTest, RetentionOfZeroOrLessDeletesNothing) {
  core_.ap_history = &ap_;
  for (int days : {0, -3}) {
    SetTtl(days, days);
    // Both rounds save under the same id, so the size stays 1 and does not grow to 2.
    AddDetection("old", 400);
    PruneApHistoryTask task;
    ASSERT_TRUE(*Pre(task));
    ASSERT_FALSE(task.Execute(base::Context())) << days;
    EXPECT_EQ(ap_.size(), 1u) << days;
  }
}

TEST_F(PruneTasksTest, RetentionOfCenturiesKeepsEverythingYounger) {
  core_.ap_history = &ap_;
  // The largest 32-bit day count would overflow as nanoseconds. Execute cuts it to 36,600 days,
  // and a record of 400 days stays.
  SetTtl(30, std::numeric_limits<int32_t>::max());
  AddDetection("old", 400);
  PruneApHistoryTask task;
  ASSERT_TRUE(*Pre(task));
  ASSERT_FALSE(task.Execute(base::Context()));
  EXPECT_TRUE(ap_.Get("old").ok());
}

TEST_F(PruneTasksTest, PreExecTakesWhatTheContainerHas) {
  PruneScanHistoryTask task;
  ActivityOutbox outbox;
  base::Result<bool> r = task.PreExec(nullptr, logger_, outbox);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid arg");
  // No scan history in the container: skipped quietly.
  r = Pre(task);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // The same task is accepted as soon as the container has the store, so an earlier refusal leaves
  // no mark on it.
  core_.scan_history = &scans_;
  EXPECT_TRUE(*Pre(task));
}

TEST_F(PruneTasksTest, StoredStateIsEmptyAndReadsBack) {
  // These names are what storage uses to find the type, so changing one would leave stored tasks
  // unreadable.
  for (const char* type : {"*tasks.PruneApHistoryTask", "*tasks.PruneScanHistoryTask", "*tasks.PruneQuarantineTask"}) {
    auto t = Unmarshal(std::string(R"({"Id":")") + type + R"(","State":"{}"})");
    ASSERT_TRUE(t.ok()) << type;
    EXPECT_EQ((*t)->TypeName(), type);
    EXPECT_EQ(*Marshal(**t), std::string(R"({"Id":")") + type + R"(","State":"{}"})");
  }
  // Read back with an empty state, the task runs once PreExec filled it.
  auto t = Unmarshal(R"({"Id":"*tasks.PruneApHistoryTask","State":"{}"})");
  core_.ap_history = &ap_;
  SetTtl(30, 14);
  AddDetection("old", 20);
  ASSERT_TRUE(*Pre(**t));
  ASSERT_FALSE((*t)->Execute(base::Context()));
  // 20 days is past the retention of 14, so the restored task has really pruned.
  EXPECT_EQ(ap_.size(), 0u);
}

}  // namespace
}  // namespace tavro::tasks
