/*
 * Drives a real scheduler over a temporary directory store, with a fake clock and an in-memory
 * log. Once started, the task loop looks for due tasks and hands scans to the scan loop through a
 * queue, and both sleep on the fake clock. A test therefore registers probe tasks, starts the
 * scheduler, moves the clock or calls ExecNow, and waits on the loops' round counters before it
 * checks results. Runs end on other threads, so their effects are polled for with Eventually. A
 * restart is played by building a second scheduler over the same directory and loading the stored
 * records.
 */
#include "tavro/scheduler/scheduler.h"

#include <gtest/gtest.h>


#include "base/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "base/vars.h"
#include "core/log/writer.h"
#include "tavro/scheduler/local_time.h"
#include "tavro/scheduler/test_core_services.h"
#include "tavro/scheduler/tz_for_test.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/testing_tasks.h"

namespace tavro::scheduler {
namespace {

using base::testing::Eventually;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using tasks::testing::EmptyTask;
using tasks::testing::ProbeScanTask;
using tasks::testing::ProbeTask;

using testing::L;

class SchedulerTest : public ::testing::Test {
 protected:
  // Loading rebuilds tasks from the type name in their records, and a name that is not registered
  // fails with "unknown task", so the types must be known before a test reloads anything.
  void SetUp() override {
    (void)tasks::RegisterTaskType<ProbeTask>();
    (void)tasks::RegisterTaskType<EmptyTask>();
    (void)tasks::RegisterTaskType<ProbeScanTask>();
  }
  void TearDown() override {
    // The pointer is null when a test builds no scheduler through Make. Tests that have already
    // closed theirs rely on a second Close being harmless.
    if (sched_) sched_->Close();
  }

  // Builds the scheduler but does not start it, so a test can register tasks, suspend or load
  // first. A second call in one test acts as a restart: the store directory, clock and log carry
  // over, while everything the old scheduler held in memory is gone. A failed assertion in here
  // leaves only this helper, not the calling test.
  void Make(bool run_catchup = false) {
    SchedulerOptions opts;
    opts.clock = &clock_;
    opts.cycle = minutes(1);
    opts.scan_interval = seconds(10);
    opts.run_catchup = run_catchup;
    auto s = Scheduler::New(&core_, log::Logger(log_, {}), opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    // When a scheduler is already held, it is destroyed by this assignment, after its successor
    // has been built.
    sched_ = std::move(*s);
  }

  // The quotes on both sides make this match the whole message, not a part of one. The log is not
  // cleared between calls of Make, so a hit may come from an earlier scheduler in the same test.
  bool Logged(const std::string& msg) const { return log_->Text().find("\"msg\":\"" + msg + "\"") != std::string::npos; }
  // Both loops wait on the clock.
  void Settle() { ASSERT_TRUE(Eventually([&] { return clock_.Sleepers() >= 2; })); }
  // Waits until the task loop has handled `n` wake-ups and sleeps again.
  void WaitRounds(uint64_t n) {
    // The counter runs from the scheduler's start, so `n` is a total and not a number of further
    // rounds; callers that want more rounds add to a value they read earlier.
    ASSERT_TRUE(Eventually([&] { return sched_->TaskRoundsForTesting() >= n; }));
    Settle();
  }
  // Moves the clock on and waits for the task loop's pass (a whole cycle)
  // or the scan loop's drain (its interval).
  void Tick(std::chrono::nanoseconds d = minutes(1)) {
    // Both loops have to be asleep before the clock moves, so that this move is what wakes them
    // and no earlier pass is still being counted.
    Settle();
    // Read before the move; read afterwards, the count could already include the awaited pass and
    // the wait would run into its timeout.
    const uint64_t r = sched_->TaskRoundsForTesting();
    clock_.Advance(d);
    // This returns once the pass is counted. Workers it started may still be running, so checks on
    // a run's outcome need their own wait.
    ASSERT_TRUE(Eventually([&] { return sched_->TaskRoundsForTesting() > r; }));
  }
  // Counts the scan loop's rounds where Tick counts the task loop's. Ten seconds is the scan
  // interval set in Make and shorter than the task loop's cycle, so this by itself does not
  // promise a task pass.
  void ScanTick(std::chrono::nanoseconds d = seconds(10)) {
    Settle();
    const uint64_t r = sched_->ScanRoundsForTesting();
    clock_.Advance(d);
    ASSERT_TRUE(Eventually([&] { return sched_->ScanRoundsForTesting() > r; }));
  }
  // Ticks until `pred` holds: a once-task that was still running at a pass
  // is removed at a later one.
  template <typename Pred>
  bool TickUntil(Pred pred) {
    // Gives up after 20 ticks. Each one moves the clock a minute, so up to 20 minutes may pass and
    // other tasks in the same test can come due.
    for (int i = 0; i < 20 && !pred(); ++i) {
      // Real time, not clock time: it gives worker threads a chance to finish before the next pass
      // looks at them.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Tick();
    }
    // Asked once more so that a condition met by the last tick still counts.
    return pred();
  }
  // An ExecNow and the pass that serves it.
  void Pass() {
    // A pass still in progress would raise the counter and be taken for the one requested below.
    // The clock does not move here, so tasks are judged in the same minute as before.
    Settle();
    const uint64_t r = sched_->TaskRoundsForTesting();
    sched_->ExecNow();
    ASSERT_TRUE(Eventually([&] { return sched_->TaskRoundsForTesting() > r; }));
  }
  std::string StoredFile(const std::string& area, const std::string& key) const {
    return base::testing::ReadFile(dir_.path() + "/" + area + "/" + key + ".json");
  }
  bool StoredExists(const std::string& area, const std::string& key) const {
    return std::filesystem::exists(dir_.path() + "/" + area + "/" + key + ".json");
  }

  // Declared first so that the time zone is in force when the clock below is initialised from a
  // local time, and stays in force until all other members are gone.
  testing::ScopedTz tz_{"Europe/Berlin"};
  base::testing::TempDir dir_{"scheduler"};
  testing::TestCoreServices core_{dir_.path()};
  // Monday 2026-12-14 11:30 local time.
  base::FakeClock clock_{L(2026, 12, 14, 11, 30)};
  std::shared_ptr<log::MemoryWriter> log_ = std::make_shared<log::MemoryWriter>();
  // Declared last and so destroyed first: the scheduler holds plain pointers to the clock and the
  // core services, which have to outlive it.
  std::unique_ptr<Scheduler> sched_;
};

// Missing core services are reported as an error value instead of being dereferenced later.
TEST_F(SchedulerTest, NeedsCoreServices) {
  auto s = Scheduler::New(nullptr, log::Logger());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "invalid argument");
}

// The stored text is compared byte for byte, which works because the clock and time zone are
// fixed. Any change to the record format shows up here.
TEST_F(SchedulerTest, StoredRecordMatchesGolden) {
  Make();
  auto task = std::make_shared<ProbeTask>();
  task->Location = "/Library/Application Support/Tavro/ddb";
  task->Type = 1;
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", NewSchedulePeriodic(hours(1)), task, {"defs", "alpha"}));
  // No loop runs before Start, so the clock can be moved without waiting for sleepers. The second
  // registration is made a fraction past the full second.
  clock_.Advance(std::chrono::nanoseconds(123'456'789));
  ASSERT_FALSE(sched_->Register("InitDefinitions", NewScheduleOnce(), std::make_shared<EmptyTask>()));

  auto golden = [](const char* name) {
    return base::testing::ReadFile(std::string(TAVRO_SOURCE_DIR) + "/tavro/scheduler/testdata/" + name);
  };
  EXPECT_EQ(StoredFile("schdlr", "UpdateDefinitions"), golden("update_definitions_record.json"));
  EXPECT_EQ(StoredFile("schdlr", "InitDefinitions"), golden("init_definitions_record.json"));
  // Nothing ran: no history record yet.
  EXPECT_FALSE(StoredExists("tskhst", "UpdateDefinitions"));
}

TEST_F(SchedulerTest, RegisterRevokeAndQueries) {
  Make();
  EXPECT_EQ(sched_->Register("x", NewScheduleOnce(), nullptr).Text(), "invalid param");
  Schedule bad = NewSchedulePeriodic(-seconds(1));
  // Building a schedule with a negative interval succeeds; it is Register that turns it down and
  // leaves nothing behind under the id.
  EXPECT_EQ(sched_->Register("x", bad, std::make_shared<ProbeTask>()).Text(), "negative interval");
  EXPECT_TRUE(Logged("register failed"));
  EXPECT_FALSE(sched_->IsRegistered("x"));

  auto a = std::make_shared<ProbeTask>();
  ASSERT_FALSE(sched_->Register("a", NewSchedulePeriodic(hours(1)), a, {"schscan", "x"}));
  ASSERT_FALSE(sched_->Register("b", NewSchedulePeriodic(hours(1)), std::make_shared<ProbeTask>(), {"schscan"}));
  EXPECT_EQ(sched_->Get("a"), a);
  EXPECT_EQ(sched_->Get("zzz"), nullptr);
  // An empty tag list matches no task, rather than every task.
  EXPECT_TRUE(sched_->TasksWithTags({}).empty());
  auto both = sched_->TasksWithTags({"schscan"});
  // Sorted because the order of the returned ids is not part of what is tested.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"a", "b"}));
  // A task needs all the tags asked for: "b" carries just "schscan" and drops out once "x" is
  // added.
  EXPECT_EQ(sched_->TasksWithTags({"schscan", "x"}), std::vector<std::string>{"a"});
  EXPECT_TRUE(sched_->TasksWithTags({"nothing"}).empty());
  // The second value says whether the id is known, the first holds the last run. A registered task
  // that has not run yet gives a found id with an empty status.
  auto [last, found] = sched_->LastStatus("a");
  EXPECT_TRUE(found);
  EXPECT_FALSE(last.has_value());
  EXPECT_FALSE(sched_->LastStatus("zzz").second);
  EXPECT_FALSE(sched_->IsRunning("a"));
  EXPECT_FALSE(sched_->IsRunning("zzz"));

  // A store that refuses the save: error, and the earlier registration stays.
  core_.flaky().fail_save_area = static_cast<int>(storage::StoreType::kSchdlr);
  // The save has to succeed before memory changes. Otherwise "a" would now hold the new object,
  // and the lookups below would find "c" and its tag.
  EXPECT_EQ(sched_->Register("a", NewScheduleOnce(), std::make_shared<ProbeTask>()).Text(), "save refused");
  EXPECT_EQ(sched_->Register("c", NewScheduleOnce(), std::make_shared<ProbeTask>(), {"schscan"}).Text(),
            "save refused");
  EXPECT_TRUE(Logged("storage save failed"));
  EXPECT_EQ(sched_->Get("a"), a);
  EXPECT_EQ(sched_->Get("c"), nullptr);
  EXPECT_EQ(sched_->TasksWithTags({"schscan"}).size(), 2u);
  // -1 matches no store area and so switches the failure off again.
  core_.flaky().fail_save_area = -1;

  ASSERT_TRUE(StoredExists("schdlr", "a"));
  EXPECT_FALSE(sched_->Revoke("a"));
  EXPECT_FALSE(sched_->IsRegistered("a"));
  EXPECT_FALSE(StoredExists("schdlr", "a"));
  // Revoking an id that is not registered is no error.
  EXPECT_FALSE(sched_->Revoke("never"));

  core_.flaky().fail_delete_area = static_cast<int>(storage::StoreType::kSchdlr);
  // A refused delete makes Revoke return an error, yet the task is gone from memory. This differs
  // from the purge of finished once-tasks, which keeps the task and tries again.
  EXPECT_TRUE(sched_->Revoke("b"));
  EXPECT_TRUE(Logged("failed to delete task state"));
  EXPECT_FALSE(sched_->IsRegistered("b"));
}

TEST_F(SchedulerTest, OnceTaskRunsReportsAndIsRemoved) {
  Make();
  auto ok = std::make_shared<ProbeTask>();
  auto failing = std::make_shared<ProbeTask>();
  failing->run = [](const base::Context&) { return base::Error::New("download failed"); };
  ASSERT_FALSE(sched_->Register("InitDefinitions", NewScheduleOnce(), ok));
  ASSERT_FALSE(sched_->Register("UpdateDefsNow", NewScheduleOnce(), failing));
  ASSERT_FALSE(sched_->Start());

  // Nobody listened while the runs ended; both completions are kept.
  ASSERT_TRUE(Eventually([&] { return sched_->TaskEvents().Size() == 2; }));
  // Keyed by id because the two runs end on their own threads and may report in either order.
  std::map<std::string, std::string> events;
  for (int i = 0; i < 2; ++i) {
    auto e = sched_->TaskEvents().Receive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Type, EventType::kOnceCompleted);
    events[e->Id] = e->Ret ? e->Ret.Text() : "";
  }
  EXPECT_EQ(events, (std::map<std::string, std::string>{{"InitDefinitions", ""}, {"UpdateDefsNow", "download failed"}}));
  EXPECT_EQ(ok->runs, 1);
  EXPECT_EQ(ok->post_calls, 1);
  // PostExec follows a failed run as well as a successful one.
  EXPECT_EQ(failing->post_calls, 1);
  // Removed at the end of the first pass or, when still running then, of a
  // later one.
  ASSERT_TRUE(TickUntil([&] { return !sched_->IsRegistered("InitDefinitions") && !sched_->IsRegistered("UpdateDefsNow"); }));
  EXPECT_FALSE(StoredExists("schdlr", "InitDefinitions"));
  // Several passes may have gone by while the finished task waited for removal, and none of them
  // started it again.
  EXPECT_EQ(ok->runs, 1);
}

TEST_F(SchedulerTest, SkippedOnceTaskIsRemovedWithoutEvent) {
  Make();
  auto refused = std::make_shared<ProbeTask>();
  refused->pre = [](services::CoreServices*, tasks::ActivityOutbox&) { return base::Result<bool>(false); };
  auto broken = std::make_shared<ProbeTask>();
  broken->pre = [](services::CoreServices*, tasks::ActivityOutbox&) {
    return base::Result<bool>(base::Error::New("invalid arg"));
  };
  ASSERT_FALSE(sched_->Register("refused", NewScheduleOnce(), refused));
  ASSERT_FALSE(sched_->Register("broken", NewScheduleOnce(), broken));
  ASSERT_FALSE(sched_->Start());
  // No tick is needed: a once-task turned down by PreExec has no run to wait for, so the first
  // pass already removes it.
  ASSERT_TRUE(Eventually([&] { return !sched_->IsRegistered("refused") && !sched_->IsRegistered("broken"); }));
  EXPECT_TRUE(Logged("exec: skipping (pre false)"));
  EXPECT_TRUE(Logged("exec: skipping (pre error)"));
  EXPECT_TRUE(Logged("tasks purged"));
  EXPECT_EQ(refused->runs + broken->runs, 0);
  // Closed before the queue is checked, so that no late event can arrive after the check. Drained
  // then confirms that the channel is closed and empty.
  sched_->Close();
  EXPECT_EQ(sched_->TaskEvents().Size(), 0u);
  EXPECT_TRUE(sched_->TaskEvents().Drained());
}

TEST_F(SchedulerTest, PeriodicTaskRecordsItsStatus) {
  Make();
  auto task = std::make_shared<ProbeTask>();
  task->run = [](const base::Context&) { return base::Error::New("no network"); };
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", NewSchedulePeriodic(minutes(90)), task));
  ASSERT_FALSE(sched_->Start());
  // The clock has not moved since registration: a periodic task without history is due at the
  // first pass and does not wait out its interval.
  ASSERT_TRUE(Eventually([&] { return sched_->LastStatus("UpdateDefinitions").first.has_value(); }));
  auto status = *sched_->LastStatus("UpdateDefinitions").first;
  EXPECT_FALSE(status.Success);
  EXPECT_EQ(status.Details, "no network");
  // Exact equality holds because the fake clock stands still until the first tick below.
  EXPECT_EQ(status.Timestamp, clock_.Now());
  // The status is visible before PostExec has been called, so this needs a wait of its own. The
  // history file below is read without one, which relies on the save coming before PostExec.
  ASSERT_TRUE(Eventually([&] { return task->post_calls == 1; }));
  EXPECT_NE(StoredFile("tskhst", "UpdateDefinitions").find("\"Details\": \"no network\""), std::string::npos);
  EXPECT_TRUE(Logged("execution complete"));

  // Not due after one cycle, due after the interval has passed.
  Tick(minutes(60));
  // 60 minutes are less than the interval of 90, so the pass left the task alone and did not even
  // call PreExec.
  EXPECT_EQ(task->pre_calls, 1);
  // 60 + 31 = 91 minutes since the first run, just past the interval of 90.
  Tick(minutes(31));
  ASSERT_TRUE(Eventually([&] { return task->post_calls == 2; }));
  EXPECT_EQ(task->runs, 2);
  EXPECT_TRUE(sched_->IsRegistered("UpdateDefinitions"));

  // A failing history save is logged; the run is recorded in memory.
  core_.flaky().fail_save_area = static_cast<int>(storage::StoreType::kTskhst);
  // Safe to change here because the second run has ended, as its PostExec shows. With no function
  // set the probe succeeds, which makes the new status differ from the failures before it.
  task->run = nullptr;
  Tick(minutes(91));
  ASSERT_TRUE(Eventually([&] { return task->post_calls == 3; }));
  EXPECT_TRUE(Logged("exec: failed to save history"));
  EXPECT_TRUE(sched_->LastStatus("UpdateDefinitions").first->Success);
}

TEST_F(SchedulerTest, RunningTaskIsNotStartedTwice) {
  Make();
  std::atomic<bool> release{false};
  auto task = std::make_shared<ProbeTask>();
  // Watching for cancellation lets Close end the run even if the test stops early and `release` is
  // not set.
  task->run = [&](const base::Context& ctx) {
    while (!release.load() && !ctx.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Error();
  };
  // A builder with nothing set gives a schedule that is due in every minute, and at each pass
  // within the minute, so Pass finds it due without moving the clock.
  ASSERT_FALSE(sched_->Register("every-minute", ScheduleBuilder().Build(), task));
  ASSERT_FALSE(sched_->Start());
  // Marked running before its worker has entered Run.
  ASSERT_TRUE(Eventually([&] { return sched_->IsRunning("every-minute") && task->runs == 1; }));
  // A second pass in the same minute finds it due but running.
  Pass();
  EXPECT_TRUE(Logged("exec: skipping (running)"));
  EXPECT_EQ(task->runs, 1);
  release = true;
  // The running mark and the PostExec count are checked together: the next pass starts the task
  // only if the mark is already cleared.
  ASSERT_TRUE(Eventually([&] { return task->post_calls == 1 && !sched_->IsRunning("every-minute"); }));
  // Still the same minute, and the task runs again: a finished run does not use up the minute.
  Pass();
  ASSERT_TRUE(Eventually([&] { return task->post_calls == 2; }));
}

TEST_F(SchedulerTest, ReRegisteringEmptiesTheHistory) {
  Make();
  auto first = std::make_shared<ProbeTask>();
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", NewSchedulePeriodic(hours(4)), first));
  ASSERT_FALSE(sched_->Start());
  ASSERT_TRUE(Eventually([&] { return first->post_calls == 1; }));
  auto second = std::make_shared<ProbeTask>();
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", NewSchedulePeriodic(hours(4)), second));
  // Registering under a used id drops the earlier status. Were it kept, the four-hour interval
  // would hold the new task back, and the Pass below would not run it.
  EXPECT_FALSE(sched_->LastStatus("UpdateDefinitions").first.has_value());
  EXPECT_EQ(sched_->Get("UpdateDefinitions"), second);
  Pass();
  ASSERT_TRUE(Eventually([&] { return second->post_calls == 1; }));
  EXPECT_EQ(first->runs, 1);
}

// PreExec sets what a run reads, so it must never run beside a pending run
// of the same object: the supervisor re-registers the running definitions
// update under its id, and a scan waiting in the queue is found due again
// by a later pass in the same minute.
TEST_F(SchedulerTest, NoPreExecWhileARunOfTheSameTaskIsPending) {
  Make();
  std::atomic<bool> release{false};
  auto task = std::make_shared<ProbeTask>();
  std::atomic<int> seen{0};
  // Reads `prepared` over and over for as long as the run is held, so a PreExec called beside it
  // would be a concurrent write that a thread sanitizer can report.
  task->run = [&](const base::Context& ctx) {
    while (!release.load() && !ctx.Cancelled()) {
      seen.store(task->prepared);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return base::Error();
  };
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", ScheduleBuilder().Build(), task));
  auto scan = std::make_shared<ProbeScanTask>(services::Quick, "quick");
  scan->run = [&](const base::Context& ctx) {
    seen.store(scan->prepared);
    while (!release.load() && !ctx.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Error();
  };
  ASSERT_FALSE(sched_->Register("SscanQuick", ScheduleBuilder().Build(), scan));
  ASSERT_FALSE(sched_->Start());
  ASSERT_TRUE(Eventually([&] { return task->runs == 1 && scan->runs == 1; }));
  // The runs can begin before the first pass is over. Waiting for its end settles the PreExec
  // counts that are compared below.
  ASSERT_TRUE(Eventually([&] { return sched_->TaskRoundsForTesting() >= 1; }));
  ASSERT_EQ(scan->pre_calls, 1);

  // A new record for the running object, and the running scan due again.
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", ScheduleBuilder().Build(), task));
  // Written out instead of calling Pass, which would first wait for both loops to sleep; the held
  // scan keeps the scan loop busy.
  const uint64_t r = sched_->TaskRoundsForTesting();
  sched_->ExecNow();
  ASSERT_TRUE(Eventually([&] { return sched_->TaskRoundsForTesting() > r; }));
  // The new record has no run of its own, but the object does. The pending run has to be
  // recognised by the task object, not just by its record.
  EXPECT_EQ(task->pre_calls, 1);
  EXPECT_EQ(scan->pre_calls, 1);
  EXPECT_EQ(scan->runs, 1);
  // Read before the release, so that the drain ending with the held scan cannot be missed.
  const uint64_t drains = sched_->ScanRoundsForTesting();
  release = true;
  ASSERT_TRUE(Eventually([&] { return task->post_calls == 1; }));
  ASSERT_TRUE(Eventually([&] { return sched_->ScanRoundsForTesting() > drains; }));

  // Once the runs ended both are prepared and run again. A pass prepares
  // within its round and its run follows on its own: no pass after the one
  // that prepared, or a quick second run would be followed by a third.
  for (int i = 0; i < 50 && task->pre_calls < 2; ++i) {
    // A pass that comes too early finds the task still marked as running and skips it without
    // PreExec, so the loop pauses and tries again until a pass has prepared it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    Pass();
  }
  EXPECT_TRUE(Eventually([&] { return task->runs == 2; }));
  EXPECT_EQ(task->runs, 2);
  EXPECT_EQ(task->pre_calls, 2);
  EXPECT_EQ(scan->pre_calls, 2);
}

TEST_F(SchedulerTest, ExecNowNeverBlocksAndCoalesces) {
  Make();
  auto counter = std::make_shared<ProbeTask>();
  std::atomic<bool> hold{false};
  std::atomic<bool> held{false};
  // PreExec is called within the pass, so blocking here holds the task loop in mid-pass for as
  // long as `hold` is set.
  counter->pre = [&](services::CoreServices*, tasks::ActivityOutbox&) {
    if (hold.load()) {
      held = true;
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      held = false;
    }
    // Refusing the run keeps workers out of the picture: `pre_calls` goes up by one for each pass
    // and serves as the pass counter.
    return base::Result<bool>(false);
  };
  ASSERT_FALSE(sched_->Register("every-minute", ScheduleBuilder().Build(), counter));
  // Before Start: returns at once and is served by the first pass.
  sched_->ExecNow();
  sched_->ExecNow();
  ASSERT_FALSE(sched_->Start());
  WaitRounds(1);
  // Two requests and the pass made at start come to a single pass.
  EXPECT_EQ(counter->pre_calls, 1);

  Pass();
  EXPECT_EQ(counter->pre_calls, 2);

  // While a pass is in progress, requests return at once and coalesce into
  // one more pass.
  Settle();
  const uint64_t r = sched_->TaskRoundsForTesting();
  hold = true;
  sched_->ExecNow();
  // The requests below must fall inside a running pass, so wait until PreExec has reported that it
  // is blocked.
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  for (int i = 0; i < 5; ++i) sched_->ExecNow();
  hold = false;
  // Two rounds from `r`: the held pass and the one that the five requests share.
  WaitRounds(r + 2);
  // Two passes before, the held one and the shared one: 2 + 1 + 1 = 4. Without merging, the five
  // requests would have given 8.
  EXPECT_EQ(counter->pre_calls, 4);

  // A tick is a pass too.
  Tick();
  EXPECT_EQ(counter->pre_calls, 5);
}

TEST_F(SchedulerTest, SuspendedSchedulerMakesNoPass) {
  Make();
  auto counter = std::make_shared<ProbeTask>();
  counter->pre = [](services::CoreServices*, tasks::ActivityOutbox&) { return base::Result<bool>(false); };
  ASSERT_FALSE(sched_->Register("every-minute", ScheduleBuilder().Build(), counter));
  ASSERT_FALSE(sched_->Register("once", NewScheduleOnce(), std::make_shared<ProbeTask>()));
  sched_->Suspend();
  ASSERT_FALSE(sched_->Start());
  // Rounds are counted while suspended too, which is why this wait and the ticks below return
  // although no task is looked at.
  WaitRounds(1);
  sched_->ExecNow();
  Tick();
  Tick();
  EXPECT_EQ(counter->pre_calls, 0);
  EXPECT_TRUE(sched_->IsRegistered("once"));
  EXPECT_TRUE(Logged("suspending"));

  // The request made while suspended is not remembered; the next tick works.
  sched_->Resume();
  EXPECT_TRUE(Logged("resuming"));
  // Real time in which a remembered request would show itself; without it the check below could
  // pass merely by being early.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(counter->pre_calls, 0);
  Tick();
  EXPECT_EQ(counter->pre_calls, 1);
  ASSERT_TRUE(TickUntil([&] { return !sched_->IsRegistered("once"); }));
}

TEST_F(SchedulerTest, ScanLoopRunsScansByPriorityOneAtATime) {
  Make();
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  std::atomic<bool> release{false};
  auto scan = [&](services::ScanType type, const std::string& name) {
    auto t = std::make_shared<ProbeScanTask>(type, name);
    // `name` is copied because the helper's parameter is gone by the time the scan runs. The
    // counters and the lock belong to the test body and are taken by reference.
    t->run = [&, name](const base::Context& ctx) {
      // fetch_add returns the count before the increment, so a value above zero means another scan
      // is inside its run right now.
      if (running.fetch_add(1) > 0) ++overlap;
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(name);
      }
      // The first holds the others in the queue.
      while (!release.load() && !ctx.Cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      running.fetch_sub(1);
      return base::Error();
    };
    return t;
  };
  ASSERT_FALSE(sched_->Register("SscanFull", ScheduleBuilder().Build(), scan(services::Full, "full")));
  ASSERT_FALSE(sched_->Register("SscanQuick", ScheduleBuilder().Build(), scan(services::Quick, "quick")));
  // Registered in the reverse of the expected order, so running them as they were registered could
  // not pass.
  ASSERT_FALSE(sched_->Register("SscanCustom", ScheduleBuilder().Build(), scan(services::Custom, "custom")));
  ASSERT_FALSE(sched_->Start());
  // The first pass queues all three and wakes the scan loop at once.
  ASSERT_TRUE(Eventually([&] { return running.load() == 1; }));
  EXPECT_TRUE(Logged("scans: ready to execute, pushing to queue"));
  // Queued, each once, however often it is found due while waiting.
  const uint64_t r = sched_->TaskRoundsForTesting();
  sched_->ExecNow();
  ASSERT_TRUE(Eventually([&] { return sched_->TaskRoundsForTesting() > r; }));
  // Three scans were queued and one has been taken to run, which leaves 2. Had the second pass
  // queued the waiting ones again, the number would be higher.
  EXPECT_NE(sched_->MetricsJson().find("\"ScanQueueSize\":2"), std::string::npos) << sched_->MetricsJson();
  release = true;
  // `running` also drops to zero between two scans, so the queue has to be empty as well.
  ASSERT_TRUE(Eventually([&] { return running.load() == 0 && sched_->MetricsJson().find("\"ScanQueueSize\":0") != std::string::npos; }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"custom", "quick", "full"}));
  EXPECT_EQ(overlap, 0);
}

// The time NextScanInstance gives (what GetScheduledScanInfo shows as the
// next run) is when the scan starts: not the seconds of the moment it was
// asked, nor the scan loop's next look at its queue.
TEST_F(SchedulerTest, ReportedNextRunIsWhenTheScanRuns) {
  // Started at an odd moment of a minute.
  clock_.Set(L(2026, 12, 14, 11, 30, 17).Add(std::chrono::milliseconds(300)));
  Make();
  // Zero stands for "has not run yet" and ends the stepping loop below once it changes.
  std::atomic<int64_t> ran_at{0};
  auto task = std::make_shared<ProbeScanTask>(services::Quick, "q");
  task->run = [&](const base::Context&) {
    ran_at = clock_.Now().UnixNanos();
    return base::Error();
  };
  // Day 1 is Monday, the day the clock is set to, so the scan is due less than three minutes after
  // the start.
  const Schedule at1133 = ScheduleBuilder().Days(std::vector<int>{1}).Hours({11}).Minutes({33}).Build();
  ASSERT_FALSE(sched_->Register("SscanQuickq", at1133, task));
  ASSERT_FALSE(sched_->Start());
  WaitRounds(1);
  // Asked later, as the tracker asks after an event (a minute ahead).
  clock_.Advance(seconds(20));
  Settle();
  // Asked at 11:30:37.3 for a time from 11:31:37.3 on. The answer has to be the full minute
  // 11:33:00, without the odd seconds of the question.
  auto [id, next] = sched_->NextScanInstance(clock_.Now().Add(minutes(1)));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(next, L(2026, 12, 14, 11, 33).Unix());
  // Time goes on second by second until the scan has run; each second only
  // once both loops are done with what it brought (a queued scan taken).
  auto idle = [&] {
    return clock_.Sleepers() >= 2 && sched_->MetricsJson().find("\"ScanQueueSize\":0") != std::string::npos;
  };
  // From 11:30:37.3 to 11:33 takes 143 steps of a second; 240 leaves room and still ends the loop
  // if the scan does not run.
  for (int i = 0; i < 240 && ran_at.load() == 0; ++i) {
    ASSERT_TRUE(Eventually(idle));
    // Steps of one second make a late start visible: a scan picked up at the loop's next
    // ten-second look would be stamped with a later second.
    clock_.Advance(seconds(1));
  }
  ASSERT_TRUE(Eventually(idle));
  ASSERT_NE(ran_at.load(), 0);
  // Compared in whole seconds, because the clock carries 0.3 s throughout: the step that reaches
  // the minute lands on 11:33:00.3.
  EXPECT_EQ(base::Time::FromUnixNanos(ran_at.load()).Unix(), next)
      << LocalRfc3339(base::Time::FromUnixNanos(ran_at.load()));
}

TEST_F(SchedulerTest, CloseCancelsAndJoinsRunningTasks) {
  Make();
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto slow = std::make_shared<ProbeTask>();
  slow->run = [&](const base::Context& ctx) {
    started = true;
    ctx.Wait();  // a long download, ended by the close
    // Keeps the run going a little after it was cancelled. A Close that cancels without joining
    // would return before `finished` is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    finished = true;
    return ctx.Err();
  };
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", NewSchedulePeriodic(hours(1)), slow));
  ASSERT_FALSE(sched_->Start());
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  EXPECT_TRUE(sched_->IsRunning("UpdateDefinitions"));
  sched_->Close();
  EXPECT_TRUE(finished.load());
  // Checked without waiting, since Close has joined the worker. A cancelled run still gets its
  // PostExec and is recorded as a failure, because it returns the context's error.
  EXPECT_EQ(slow->post_calls, 1);
  EXPECT_FALSE(sched_->LastStatus("UpdateDefinitions").first->Success);
  EXPECT_TRUE(Logged("closed"));
  EXPECT_TRUE(Logged("tasks: exit detected"));
  EXPECT_TRUE(Logged("scans: exit detected"));
  // After Close, ExecNow does nothing and returns.
  sched_->ExecNow();
  sched_->Close();
}

TEST_F(SchedulerTest, CloseWithoutStartAndExecNowBeforeStartReturn) {
  Make();
  for (int i = 0; i < 3; ++i) sched_->ExecNow();
  sched_->Close();
  // Starting a closed scheduler reports no error.
  EXPECT_FALSE(sched_->Start());
  // The event channel is closed even though no loop was ever started, so a reader would not wait
  // forever.
  EXPECT_TRUE(sched_->TaskEvents().Drained());
}

TEST_F(SchedulerTest, ActivityEventsLeaveAfterTheLock) {
  Make();
  base::Channel<services::ActivityEventPtr> listener;
  core_.Activity()->Register(&listener);
  // Each event makes the listener register a task: the write lock must be
  // free while events are submitted.
  std::atomic<int> registered{0};
  // Plays a listener that calls back into the scheduler. If the pass held its write lock while
  // submitting, this Register could not go on until the pass let go.
  std::thread consumer([&] {
    for (int i = 0; i < 4; ++i) {
      auto e = listener.Receive();
      // An empty result means the channel was closed, and then there is nothing more to wait for.
      if (!e) return;
      if (!sched_->Register("from-listener-" + std::to_string(i), NewSchedulePeriodic(hours(1)),
                            std::make_shared<EmptyTask>())) {
        ++registered;
      }
    }
  });
  auto noisy = std::make_shared<ProbeTask>();
  noisy->pre = [](services::CoreServices*, tasks::ActivityOutbox& out) {
    for (int i = 0; i < 4; ++i) {
      auto e = std::make_shared<services::ActivityEvent>();
      e->mutable_observer()->set_id("battery");
      out.Add(std::move(e));
    }
    // The run is refused after the events were added, and the four events still have to reach the
    // listener.
    return base::Result<bool>(false);
  };
  ASSERT_FALSE(sched_->Register("SscanQuick", NewScheduleOnce(), noisy));
  ASSERT_FALSE(sched_->Start());
  // Joined before the count is read, and before the channel that the thread receives from goes
  // away.
  consumer.join();
  EXPECT_EQ(registered, 4);
  // The channel is a local variable while the core services live on in the fixture, so it must be
  // taken off the list before it is destroyed.
  core_.Activity()->Unregister(&listener);
}

TEST_F(SchedulerTest, PurgeFailureKeepsTheTask) {
  Make();
  // Only deletes of the schedule records are refused, so the registration below can still be
  // saved.
  core_.flaky().fail_delete_area = static_cast<int>(storage::StoreType::kSchdlr);
  auto task = std::make_shared<ProbeTask>();
  ASSERT_FALSE(sched_->Register("once", NewScheduleOnce(), task));
  ASSERT_FALSE(sched_->Start());
  WaitRounds(1);
  // The first pass may find the run still going; a later one fails to
  // delete the record.
  ASSERT_TRUE(Eventually([&] { return task->post_calls == 1 && !sched_->IsRunning("once"); }));
  ASSERT_TRUE(TickUntil([&] { return Logged("purge: failed"); }));
  // Memory and store stay in step: the task is dropped only once its record has been deleted, and
  // until then each pass can try again.
  EXPECT_TRUE(sched_->IsRegistered("once"));
  core_.flaky().fail_delete_area = -1;
  Tick();
  EXPECT_FALSE(sched_->IsRegistered("once"));
  // Staying registered through several passes did not make the once-task run again.
  EXPECT_EQ(task->runs, 1);
}

TEST_F(SchedulerTest, LoadSkipsBadRecordsAndKeepsTheRest) {
  Make();
  auto good = std::make_shared<ProbeTask>();
  good->Location = "/defs";
  good->Type = 1;
  ASSERT_FALSE(sched_->Register("A-good", NewSchedulePeriodic(hours(1)), good, {"t"}));
  ASSERT_FALSE(sched_->Register("InitDefinitions", NewScheduleOnce(), std::make_shared<EmptyTask>()));
  ASSERT_FALSE(sched_->Register("Z-good", NewSchedulePeriodic(hours(2)), std::make_shared<EmptyTask>()));
  // A valid record that serves as a template; each damaged file below changes one spot in it, so
  // that one spot is the reason for its rejection.
  const std::string record = StoredFile("schdlr", "Z-good");
  auto with = [&](const std::string& from, const std::string& to) {
    std::string r = record;
    auto at = r.find(from);
    // Fails the test when the text to replace is absent, for instance after a format change; the
    // written file would otherwise be an undamaged record.
    EXPECT_NE(at, std::string::npos) << from;
    return r.replace(at, from.size(), to);
  };
  base::testing::WriteFile(dir_.path() + "/schdlr/B-unknown.json",
                           with("*tasks.EmptyTask", "*tasks.GoneTask"));
  base::testing::WriteFile(dir_.path() + "/schdlr/C-garbage.json", "{\"Id\": ");
  // The stored interval is in nanoseconds: 7200000000000 is the two hours registered above.
  base::testing::WriteFile(dir_.path() + "/schdlr/D-negative.json", with("\"Interval\": 7200000000000", "\"Interval\": -5"));
  base::testing::WriteFile(dir_.path() + "/schdlr/E-mask.json", with("\"Hour\": 0", "\"Hour\": -3"));
  // Puts a stray brace at the start of the task's own state. The outer record stays readable and
  // the failure comes when the state is decoded.
  base::testing::WriteFile(dir_.path() + "/schdlr/F-state.json", with("\"State\": \"", "\"State\": \"{"));
  base::testing::WriteFile(dir_.path() + "/tskhst/A-good.json",
                           R"({"Id":"A-good","Records":[{"Timestamp":"2026-12-14T11:00:00+01:00","Duration":3,"Success":true,"Details":""}]})");
  // A broken history, unlike a broken schedule record, does not keep the task from loading;
  // "Z-good" starts with no last run.
  base::testing::WriteFile(dir_.path() + "/tskhst/Z-good.json", "not json");

  Make();  // a fresh scheduler, as after a restart
  // The callback names the ids to leave out, here those that begin with "Init". Their records are
  // valid but are not loaded.
  base::Error err = sched_->LoadDeferredTasks([](const std::string& id) { return id.rfind("Init", 0) == 0; });
  ASSERT_TRUE(err);
  // The error for the unknown type comes back to the caller, while the load goes on to the later
  // ids. The other failures are looked for in the log.
  EXPECT_EQ(err.Text(), "unknown task *tasks.GoneTask");
  EXPECT_TRUE(Logged("unmarshal state failed"));
  EXPECT_TRUE(Logged("read failed"));
  EXPECT_TRUE(Logged("invalid schedule"));
  EXPECT_TRUE(Logged("found A-good"));
  EXPECT_FALSE(Logged("found InitDefinitions"));
  EXPECT_TRUE(Logged("tasks load complete"));
  for (const char* id : {"B-unknown", "C-garbage", "D-negative", "E-mask", "F-state", "InitDefinitions"}) {
    EXPECT_FALSE(sched_->IsRegistered(id)) << id;
  }
  // The scheduler keeps its own shared pointer to the task, so the raw pointer stays valid after
  // the temporary from Get is gone.
  auto* a = dynamic_cast<ProbeTask*>(sched_->Get("A-good").get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Location, "/defs");
  EXPECT_EQ(a->Type, 1);
  EXPECT_EQ(sched_->TasksWithTags({"t"}), std::vector<std::string>{"A-good"});
  EXPECT_TRUE(sched_->IsRegistered("Z-good"));
  // The stored history counts: not due before an hour has passed.
  EXPECT_EQ(sched_->LastStatus("A-good").first->Duration.count(), 3);
  EXPECT_FALSE(sched_->LastStatus("Z-good").first.has_value());
}

TEST_F(SchedulerTest, ReloadedOnceTaskRunsAgain) {
  Make();
  auto first = std::make_shared<ProbeTask>();
  ASSERT_FALSE(sched_->Register("UpdateDefsNow", NewScheduleOnce(), first));
  // Destroys the scheduler that holds the registration. Only the stored record survives, and
  // loading builds a new task object from it.
  Make();
  ASSERT_FALSE(sched_->LoadDeferredTasks());
  ASSERT_FALSE(sched_->Start());
  // Blocks until the run has ended, so no separate wait is needed.
  auto e = sched_->TaskEvents().Receive();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Id, "UpdateDefsNow");
  EXPECT_EQ(first->runs, 0);  // the reloaded object ran, not the first one
}

TEST_F(SchedulerTest, ClockMovedBackDoesNotHoldAPeriodicTask) {
  Make();
  auto task = std::make_shared<ProbeTask>();
  ASSERT_FALSE(sched_->Register("UpdateDefinitions", NewSchedulePeriodic(hours(1)), task));
  // The recorded run lies in 2031 and the clock in 2026. Adding the hour to that time would keep
  // the task from running for years.
  base::testing::WriteFile(dir_.path() + "/tskhst/UpdateDefinitions.json",
                           R"({"Id":"UpdateDefinitions","Records":[{"Timestamp":"2031-01-01T00:00:00Z"}]})");
  Make();
  ASSERT_FALSE(sched_->LoadDeferredTasks());
  ASSERT_FALSE(sched_->Start());
  // The future timestamp is replaced by the present one, which shows that the task ran at the
  // first pass.
  ASSERT_TRUE(Eventually([&] { return sched_->LastStatus("UpdateDefinitions").first->Timestamp == clock_.Now(); }));
  EXPECT_TRUE(Logged("exec: last run is later than now, clock moved back"));
}

// A Monday-10:00 scan registered a week ago that never ran; the agent
// starts at 11:30 on Monday.
class CatchupTest : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CatchupTest, MissedScanIsQueuedOnlyWithTheOption) {
  const bool run_catchup = GetParam();
  // One hour before the first slot. The scheduler is not started until the 14th at 11:30, so the
  // 10:00 slots of both Mondays go by without a run.
  clock_.Set(L(2026, 12, 7, 9, 0));
  Make(run_catchup);
  auto weekly = ScheduleBuilder().Days(std::vector<int>{1}).Hours({10}).Minutes({0}).Build();
  ASSERT_FALSE(sched_->Register("SscanWeekly", weekly, std::make_shared<ProbeScanTask>(services::Full, "weekly")));
  clock_.Set(L(2026, 12, 14, 11, 30));
  Make(run_catchup);
  ASSERT_FALSE(sched_->LoadDeferredTasks());
  auto* scan = dynamic_cast<ProbeScanTask*>(sched_->Get("SscanWeekly").get());
  ASSERT_NE(scan, nullptr);
  ASSERT_FALSE(sched_->Start());
  WaitRounds(1);
  // Lets the scan loop drain its queue in both cases, so that a count of zero means the scan was
  // not queued and not that it was still waiting.
  ScanTick();
  if (run_catchup) {
    EXPECT_EQ(scan->runs, 1);
    // Caught up once: from now on its last run is recent.
    Tick();
    ScanTick();
    EXPECT_EQ(scan->runs, 1);
  } else {
    // 11:30 does not match the 10:00 schedule, so without the option the scan waits for its next
    // slot.
    EXPECT_EQ(scan->runs, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Option, CatchupTest, ::testing::Bool());

TEST_F(SchedulerTest, NextScanInstancePrefersCustomAtTheSameTime) {
  Make();
  const base::Time now = clock_.Now();
  // With no scan registered the id is empty and the time is 0.
  auto [none, none_at] = sched_->NextScanInstance(now);
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none_at, 0);
  auto at22 = ScheduleBuilder().Days(std::vector<int>{1}).Hours({22}).Minutes({0}).Build();
  auto at23 = ScheduleBuilder().Days(std::vector<int>{1}).Hours({23}).Minutes({0}).Build();
  // The quick scan is registered before the custom one for the same time, so taking the first one
  // found would give the wrong answer.
  ASSERT_FALSE(sched_->Register("SscanQ", at22, std::make_shared<ProbeScanTask>(services::Quick, "q")));
  ASSERT_FALSE(sched_->Register("SscanC", at22, std::make_shared<ProbeScanTask>(services::Custom, "c")));
  ASSERT_FALSE(sched_->Register("SscanF", at23, std::make_shared<ProbeScanTask>(services::Full, "f")));
  // Switched off by the last argument. As a scan without a schedule it would be due at once and
  // win over 22:00 if it were counted.
  ASSERT_FALSE(sched_->Register("SscanOff", NewScheduleOnce(), std::make_shared<ProbeScanTask>(services::Full, "off", false)));
  // Not a scan, so it must not show up in the answer although it is due.
  ASSERT_FALSE(sched_->Register("plain", NewScheduleOnce(), std::make_shared<ProbeTask>()));
  auto [id, at] = sched_->NextScanInstance(now);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->name(), "c");
  EXPECT_EQ(id->type(), services::Custom);
  EXPECT_EQ(at, L(2026, 12, 14, 22, 0).Unix());
  EXPECT_TRUE(Logged("returning next scan"));

  // An enabled scan without a schedule is due now.
  ASSERT_FALSE(sched_->Register("SscanNow", NewScheduleOnce(), std::make_shared<ProbeScanTask>(services::Full, "now")));
  auto [now_id, now_at] = sched_->NextScanInstance(now);
  EXPECT_EQ(now_id->name(), "now");
  // Due at the time asked about, which comes before the 22:00 scans.
  EXPECT_EQ(now_at, now.Unix());
}

TEST_F(SchedulerTest, PublishesItsSnapshot) {
  Make();
  ASSERT_FALSE(sched_->Register("p", NewSchedulePeriodic(seconds(5)), std::make_shared<EmptyTask>()));
  // The text is compared exactly, order of the fields included. The interval appears in
  // nanoseconds, so 5 seconds become 5000000000, and a task that has not run shows a single null
  // record.
  const std::string want =
      R"({"Tasks":{"p":{"Schedule":{"Days":null,"Hour":0,"Minute":0,"Kind":2,"Interval":5000000000},)"
      R"("IsRunning":false}},"History":{"p":{"Id":"p","Records":[null]}},"ScanQueueSize":0})";
  EXPECT_EQ(sched_->MetricsJson(), want);
  EXPECT_NE(base::VarsJson().find("\"task_scheduler\": " + want), std::string::npos) << base::VarsJson();
  // The most recently built scheduler is the one shown; none once it is gone.
  auto other = Scheduler::New(&core_, log::Logger());
  ASSERT_TRUE(other.ok());
  EXPECT_NE(base::VarsJson().find(R"("task_scheduler": {"Tasks":{},)"), std::string::npos);
  // The first scheduler still exists, but its snapshot does not come back: the entry turns to
  // null.
  other->reset();
  EXPECT_NE(base::VarsJson().find(R"("task_scheduler": null)"), std::string::npos);
}

}  // namespace
}  // namespace tavro::scheduler
