/*
 * The tests drive the definitions update task against a scripted update plugin and a scan plugin
 * that records switches. A test sets the sync events or an error, Run builds a task, passes it
 * through PreExec and then Execute, and the checks read what the run left behind: engine switches,
 * store calls, recorded version, feature status, activity events and log lines. PreExec has to
 * come first because it hands the task its services. The fixture's settings live through a whole
 * test, so a later run in the same test starts from what the earlier one recorded.
 */
#include "tavro/tasks/def_update_task.h"

#include <gtest/gtest.h>

#include <thread>

#include "tavro/services/fake_update_plugin.h"
#include "tavro/services/schema/security_context.h"
#include "tavro/tasks/fake_scan_plugin_for_test.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/task_test_support.h"

namespace tavro::tasks {
namespace {

using ::services::ActivityEvent;
using services::SyncEvent;

constexpr char kLoc[] = "/defs";

// The arguments depend on the kind. Updates carries version, path and store folder name, End
// carries "true" or "false" and a reason, and Progress carries a percentage as text. The fixed
// default time lets a test compare the recorded timestamp exactly.
SyncEvent Ev(services::UpdateEventKind kind, std::string a1 = "", std::string a2 = "", std::string a3 = "",
             base::Time at = base::Time::FromUnix(1'690'000'000)) {
  SyncEvent e;
  e.Type = kind;
  e.Arg1 = std::move(a1);
  e.Arg2 = std::move(a2);
  e.Arg3 = std::move(a3);
  e.At = at;
  return e;
}

class DefUpdateTaskTest : public testing::TaskFixture {
 protected:
  // core_ holds plain pointers to the fakes, so a test can put another plugin in its place before
  // it calls Run.
  DefUpdateTaskTest() {
    core_.update = &update_;
    core_.scan = &scan_;
  }

  // Each call uses a new task, so only the fixture's services and settings carry over between
  // runs. The result is that of Execute.
  base::Error Run(services::SyncType type) {
    auto task = NewDefUpdateTask(kLoc, type);
    // EXPECT rather than ASSERT, since a fatal assertion returns without a value and would not
    // compile in a function that returns an error.
    EXPECT_TRUE(task.ok());
    (*task)->SetClock(&clock_);
    base::Result<bool> pre = Pre(**task);
    EXPECT_TRUE(pre.ok() && *pre);
    return (*task)->Execute(base::Context());
  }

  ::services::FeatureStatus DefStatus() { return *settings_->GetFeatureStatus(::services::DefUpdate); }

  services::FakeUpdatePlugin update_;
  testing::SwitchRecordingScanPlugin scan_;
};

TEST_F(DefUpdateTaskTest, InstalledDefinitionsGoIntoService) {
  struct Case {
    const char* what;
    services::SyncType type;
    const char* folder;
    // The calls expected after the sync itself, in order: the store may drop the other folder only
    // once the new one is current.
    std::vector<std::string> store_calls;
  };
  const Case cases[] = {
      {"scheduled download", services::SyncScheduled, "dbb", {"SwitchDb /defs dbb", "Compact /defs"}},
      {"on demand", services::SyncOnDemand, "dba", {"SwitchDb /defs dba", "Compact /defs"}},
      // The first download after start makes its folder current as well, so
      // the next sync does not empty the folder the engine has loaded.
      {"initial download", services::SyncInitial, "dbb", {"SwitchDb /defs dbb", "Compact /defs"}},
      // Definitions already in place at start come without a folder name.
      {"initial, in place", services::SyncInitial, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new plugin for each row keeps Calls() to that row's run. scan_ is shared and accumulates,
    // which is why only its last switch is checked.
    services::FakeUpdatePlugin update;
    core_.update = &update;
    update.events = {Ev(services::UpdateEventStart), Ev(services::UpdateEventProgress, "40"),
                      Ev(services::UpdateEventUpdates, "7.1", "/defs/new", c.folder),
                      Ev(services::UpdateEventEnd, "true")};
    // Read before the run: "0" in the first row, "7.1" in the later ones, because the settings are
    // shared by the rows.
    const std::string before = settings_->DefVersion().version;
    ASSERT_FALSE(Run(c.type));
    EXPECT_EQ(scan_.Switches().back(), "/defs/new");
    // The sync type is recorded as its number, so an on-demand run gives "Sync /defs 2".
    std::vector<std::string> want = {"Sync /defs " + std::to_string(c.type)};
    want.insert(want.end(), c.store_calls.begin(), c.store_calls.end());
    EXPECT_EQ(update.Calls(), want);
    EXPECT_EQ(settings_->DefVersion().version, "7.1");
    // The timestamp is that of the Updates event, not the time of the run.
    EXPECT_EQ(settings_->DefVersion().timestamp, base::Time::FromUnix(1'690'000'000));
    EXPECT_FALSE(settings_->DefUpdateStatus().updating);
    // The last progress event said 40; finishing the run is what brings it to 100.
    EXPECT_EQ(settings_->DefUpdateStatus().progress, 100);
    EXPECT_FALSE(DefStatus().error());
    std::vector<ActivityEvent> evs = Published();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0].action(), ActivityEvent::Started);
    EXPECT_EQ(evs[0].source().id(), before);
    // The new version is not known when the run starts, so the start event names only the old one
    // as its source.
    EXPECT_FALSE(evs[0].has_target());
    EXPECT_EQ(evs[1].observer().kind(), ActivityEvent::DefUpdateOp);
    EXPECT_EQ(evs[1].observer().id(), "DefUpdateOp");
    EXPECT_EQ(evs[1].action(), ActivityEvent::Completed);
    EXPECT_EQ(evs[1].outcome(), ActivityEvent::Succeeded);
    EXPECT_EQ(evs[1].completion(), ActivityEvent::Prompt);
    EXPECT_EQ(evs[1].source().kind(), ActivityEvent::Version);
    EXPECT_EQ(evs[1].target().kind(), ActivityEvent::Version);
    EXPECT_EQ(evs[1].target().id(), "7.1");
    EXPECT_EQ(evs[1].at(), clock_.Now().Unix());
  }
  EXPECT_TRUE(Logged("running def update"));
  EXPECT_TRUE(Logged("updates installed", {R"x("version":"7.1")x", R"x("path":"/defs/new")x"})) << log_out_->Text();
  EXPECT_TRUE(Logged("done"));
}

// Without an Updates event the run succeeds and leaves engine and version alone. The progress text
// "abc" is no number and must not fail the run.
TEST_F(DefUpdateTaskTest, NothingNewEndsSucceededWithoutTarget) {
  update_.events = {Ev(services::UpdateEventProgress, "abc"), Ev(services::UpdateEventEnd, "true")};
  ASSERT_FALSE(Run(services::SyncOnDemand));
  EXPECT_TRUE(scan_.Switches().empty());
  EXPECT_EQ(settings_->DefVersion().version, "0");
  EXPECT_EQ(settings_->DefUpdateStatus().progress, 100);
  std::vector<ActivityEvent> evs = Published();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].outcome(), ActivityEvent::Succeeded);
  EXPECT_FALSE(evs[1].has_target());
  EXPECT_TRUE(Logged("update complete", {R"x("success":"true")x", R"x("reason":"")x"}));
}

TEST_F(DefUpdateTaskTest, FailureFlagsTheFeatureOnlyForOldOrMissingDefinitions) {
  struct Case {
    const char* what;
    const char* version;  // nullptr: none installed
    int age_hours;
    bool flagged_before;
    bool want_flag;
    const char* want_reason;
  };
  // With a maximum lag of 24 hours, definitions aged 2 hours are still good enough and those aged
  // 25 hours are not. A flag set earlier keeps its own reason. The row without definitions has to
  // stay first, because the following rows record a version in the same settings.
  const Case cases[] = {
      {"no definitions", nullptr, 0, false, true, "download failed"},
      {"young definitions", "5.0", 2, false, false, ""},
      {"old definitions", "5.0", 25, false, true, "download failed"},
      {"young, flagged before", "5.0", 2, true, true, "older reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(settings_->SetMaxDefLag(std::chrono::hours(24)));
    if (c.version != nullptr) {
      ASSERT_FALSE(settings_->SetDefVersion(c.version, clock_.Now().Add(-std::chrono::hours(c.age_hours))));
    }
    ::services::FeatureStatus st = DefStatus();
    // Set for every row, otherwise the flag raised by the first row would still be there in the
    // second, which expects none.
    st.set_error(c.flagged_before);
    st.set_reason(c.flagged_before ? "older reason" : "");
    ASSERT_FALSE(settings_->SetFeatureStatus(st));
    update_.events = {Ev(services::UpdateEventEnd, "false", "download failed")};
    // The run reports its failure in every row, also where the feature is not flagged.
    EXPECT_EQ(Run(services::SyncOnDemand).Text(), "download failed");
    EXPECT_EQ(DefStatus().error(), c.want_flag);
    EXPECT_EQ(DefStatus().reason(), c.want_reason);
    std::vector<ActivityEvent> evs = Published();
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[1].outcome(), ActivityEvent::Failed);
  }
  EXPECT_TRUE(Logged("update failed", {R"x("error":"download failed")x"}));
}

TEST_F(DefUpdateTaskTest, FailuresOfEachStep) {
  // The sync cannot start.
  update_.sync_error = base::Error::New("updater not loaded");
  EXPECT_EQ(Run(services::SyncOnDemand).Text(), "updater not loaded");
  std::vector<ActivityEvent> evs = Published();
  // The start event goes out even when the sync cannot begin, so the end event always has its
  // partner here.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].action(), ActivityEvent::Started);
  EXPECT_EQ(evs[1].outcome(), ActivityEvent::Failed);
  EXPECT_FALSE(settings_->DefUpdateStatus().updating);
  update_.sync_error = base::Error();

  // The engine cannot switch: nothing recorded, the store untouched.
  update_.events = {Ev(services::UpdateEventUpdates, "8.0", "/defs/dbb", "dbb")};
  scan_.switch_error = base::Error::New("engine refused");
  EXPECT_EQ(Run(services::SyncOnDemand).Text(), "engine refused");
  EXPECT_TRUE(Logged("failed to switch db", {R"x("error":"engine refused")x"}));
  EXPECT_EQ(settings_->DefVersion().version, "0");
  // The sync is still the last call, so neither SwitchDb nor Compact was reached.
  EXPECT_EQ(update_.Calls().back(), "Sync /defs 2");
  scan_.switch_error = base::Error();

  // The store cannot switch, then cannot compact.
  update_.switch_error = base::Error::New("bad state");
  EXPECT_EQ(Run(services::SyncOnDemand).Text(), "bad state");
  EXPECT_TRUE(Logged("failed to sync def state", {R"x("error":"bad state")x"}));
  // The version is recorded before the store is asked to switch, so it stays at 8.0 although the
  // run fails: the engine already uses the new definitions.
  EXPECT_EQ(settings_->DefVersion().version, "8.0");
  update_.switch_error = base::Error();
  update_.compact_error = base::Error::New("busy");
  EXPECT_EQ(Run(services::SyncOnDemand).Text(), "busy");
  EXPECT_TRUE(Logged("failed to compact db", {R"x("error":"busy")x"}));
  evs = Published();
  // Published returns only what came since its last call: three runs with two events each. The odd
  // indexes are the end events.
  ASSERT_EQ(evs.size(), 6u);
  for (size_t i = 1; i < evs.size(); i += 2) EXPECT_EQ(evs[i].outcome(), ActivityEvent::Failed) << i;
}

TEST_F(DefUpdateTaskTest, OnlyThePeriodicUpdateFollowsTheFeatureSwitch) {
  ::services::FeatureStatus st = DefStatus();
  st.set_active(false);
  ASSERT_FALSE(settings_->SetFeatureStatus(st));
  DefUpdateTask periodic;
  periodic.Location = kLoc;
  periodic.Type = services::SyncScheduled;
  base::Result<bool> r = Pre(periodic);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(Logged("skipping execution (not active)"));
  // Initial and on-demand updates run although the feature is off. PreExec does not look at the
  // location, which is left empty here.
  for (services::SyncType t : {services::SyncInitial, services::SyncOnDemand}) {
    DefUpdateTask task;
    task.Type = t;
    EXPECT_TRUE(*Pre(task)) << t;
  }
  st.set_active(true);
  ASSERT_FALSE(settings_->SetFeatureStatus(st));
  // The same task object is accepted now, so PreExec reads the feature status on each call.
  EXPECT_TRUE(*Pre(periodic));
  ActivityOutbox outbox;
  EXPECT_EQ(periodic.PreExec(nullptr, logger_, outbox).error().Text(), "invalid arg");
  EXPECT_EQ(NewDefUpdateTask("", services::SyncOnDemand).error().Text(), "invalid argument");
}

TEST_F(DefUpdateTaskTest, StoredStateRoundTrips) {
  auto task = NewDefUpdateTask("/Library/defs", services::SyncOnDemand);
  auto env = Marshal(**task);
  ASSERT_TRUE(env.ok());
  // The state is a JSON text inside a JSON string, hence the escaped quotes. Type is stored as its
  // number, so renumbering the sync types or renaming a key would change the meaning of tasks
  // already stored.
  EXPECT_EQ(*env, R"({"Id":"*tasks.DefUpdateTask","State":"{\"Location\":\"/Library/defs\",\"Type\":2}"})");
  auto back = Unmarshal(*env);
  ASSERT_TRUE(back.ok());
  auto* d = dynamic_cast<DefUpdateTask*>(back->get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Location, "/Library/defs");
  EXPECT_EQ(d->Type, services::SyncOnDemand);
}

// A sync that blocks until its context is cancelled.
class HangingUpdatePlugin : public services::FakeUpdatePlugin {
 public:
  // A context used as a one-time signal: Cancel wakes the test that waits on it, and the order of
  // the two calls does not matter.
  base::Context started;
  // Nothing is sent and the channel is not closed, so the reader can leave only through its own
  // context.
  std::shared_ptr<base::Channel<SyncEvent>> ch = std::make_shared<base::Channel<SyncEvent>>(1);
  base::Result<services::SyncEvents> Sync(const base::Context&, const std::string&, services::SyncType) override {
    started.Cancel();
    return services::SyncEvents(ch);
  }
};

TEST_F(DefUpdateTaskTest, SecondRunReturnsAtOnceAndCloseEndsTheFirst) {
  HangingUpdatePlugin plugin;
  core_.update = &plugin;
  DefUpdateTask first, second;
  first.Location = second.Location = kLoc;
  first.Type = second.Type = services::SyncOnDemand;
  ASSERT_TRUE(*Pre(first));
  ASSERT_TRUE(*Pre(second));
  base::Context closing;
  base::Error first_err;
  std::thread t([&] { first_err = first.Execute(closing); });
  // Once Sync has been entered, the first run is known to be under way. Without this wait the
  // second could start first and hang, as its context is never cancelled.
  plugin.started.Wait();
  // Being turned away is not an error. The two tasks are separate objects, so the check for a
  // running update cannot rest on a member of the task.
  EXPECT_FALSE(second.Execute(base::Context()));
  EXPECT_TRUE(Logged("another definitions update running"));
  closing.Cancel();
  // The thread writes first_err, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(first_err);
  std::vector<ActivityEvent> evs = Published();
  // Both events belong to the first run; the second one publishes nothing.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[1].outcome(), ActivityEvent::Failed);
}

}  // namespace
}  // namespace tavro::tasks
