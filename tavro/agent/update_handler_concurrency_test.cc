// The immediate definitions update with the scheduler's loops running: the
// request is served by an evaluation pass at once, not at the next cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tavro/agent/testing/agent_over_stores.h"
#include "tavro/agent/update_handler.h"
#include "tavro/scheduler/schedule.h"
#include "tavro/services/fake_update_plugin.h"
#include "tavro/tasks/def_update_task.h"

namespace tavro::agent {
namespace {

using testing::kFull;
using DefinitionsUpdateNow = testing::AgentOverStores;

// The request does not wait for the next cycle: the scheduler evaluates at
// once and the update runs (here it fails at the sync, which is reported
// as the once-task's completion).
TEST_F(DefinitionsUpdateNow, DefinitionsUpdateRunsWithoutWaitingForTheCycle) {
  services::FakeUpdatePlugin update;
  update.sync_error = base::Error::New("offline");
  core_.update = &update;
  ASSERT_FALSE(scheduler_->Close());
  auto sched = scheduler::Scheduler::New(&core_, logger_, {.cycle = std::chrono::hours(1)});
  ASSERT_TRUE(sched.ok()) << sched.error().Text();
  scheduler_ = std::move(*sched);
  // A probe run by the pass at start, so that pass is over before the
  // request comes.
  auto probe = tasks::NewDefUpdateTask(deps_.definitions_location, services::SyncOnDemand);
  ASSERT_TRUE(probe.ok());
  ASSERT_FALSE(scheduler_->Register("probe", scheduler::NewScheduleOnce(), std::move(*probe)));
  ASSERT_FALSE(scheduler_->Start());
  auto first = scheduler_->TaskEvents().ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Id, "probe");

  services::Empty e;
  ASSERT_FALSE(agent_->UpdateDefinitions(kFull, services::Empty(), &e));
  auto done = scheduler_->TaskEvents().ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(done.has_value()) << "the once-task did not run";
  EXPECT_EQ(done->Id, kUpdateDefsNowTask);
  EXPECT_EQ(done->Ret.Text(), "offline");
  EXPECT_EQ(update.Calls().back(), "Sync " + deps_.definitions_location + " 2");
  ASSERT_FALSE(scheduler_->Close());
  core_.update = nullptr;
}

}  // namespace
}  // namespace tavro::agent
