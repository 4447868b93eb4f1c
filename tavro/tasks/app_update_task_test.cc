/*
 * Drives the application update task against a fake plugin and checks the calls it makes, the
 * event it publishes and the errors it returns. The fixture supplies the services, the clock and
 * the published events; SetMode changes the stored mode, and Run takes a new task through PreExec
 * and Execute. The last test puts two tasks side by side and uses a blocking plugin to hold the
 * first one in the middle of its update.
 */
#include "tavro/tasks/app_update_task.h"

#include <gtest/gtest.h>

#include <thread>

#include "tavro/services/fake_app_update_plugin.h"
#include "tavro/services/schema/security_context.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/task_test_support.h"

namespace tavro::tasks {
namespace {

using ::services::ActivityEvent;

update::Package Pkg(const std::string& id, std::array<uint64_t, 4> v) {
  update::Package p;
  p.id = id;
  p.version.version = v;
  return p;
}

class AppUpdateTaskTest : public testing::TaskFixture {
 protected:
  AppUpdateTaskTest() { core_.app_update = &plugin_; }

  // Mode written straight into the settings record, so values outside the
  // enumeration can be tried too.
  void SetMode(int mode) {
    ::services::GeneralOptions o = settings_->GetGeneralOptions();
    o.set_updates(static_cast<::services::GeneralOptions::AppUpdate>(mode));
    // Modes 0 and 1 go through the settings manager; a larger one is edited into the stored JSON.
    if (mode <= 1) {
      ASSERT_FALSE(settings_->SetGeneralOptions(services::AclLocalSecurityContext(), o));
      return;
    }
    // The old manager is dropped before the file changes, and a new one is then built to load the
    // edited mode.
    settings_.reset();
    const std::string path = dir_.path() + "/store/svccfg/settings.json";
    auto j = nlohmann::json::parse(base::testing::ReadFile(path));
    j["General"]["updates"] = mode;
    base::testing::WriteFile(path, j.dump());
    auto m = services::NewSettingsManager(store_.get(), log::Logger());
    ASSERT_TRUE(m.ok());
    settings_ = std::move(*m);
    // core_ holds a plain pointer, which would otherwise still point at the destroyed manager.
    core_.settings = settings_.get();
  }

  base::Error Run() {
    AppUpdateTask task;
    // With the fixture's clock the event's time can be compared exactly.
    task.SetClock(&clock_);
    base::Result<bool> pre = Pre(task);
    EXPECT_TRUE(pre.ok() && *pre);
    return task.Execute(base::Context());
  }

  services::FakeAppUpdatePlugin plugin_;
};

TEST_F(AppUpdateTaskTest, EachModePublishesWhatItFound) {
  struct Case {
    const char* what;
    int mode;
    std::vector<update::Package> installed;
    update::Package available;
    // Either 0 or 1; with 0 the columns after it are not looked at.
    int events;
    ActivityEvent::Action action;
    ActivityEvent::Outcome outcome;
    const char* target;
    const char* version;
  };
  const Case cases[] = {
      {"install, two packages: the first", 0, {Pkg("agent", {1, 2, 3, 4}), Pkg("engine", {9, 9, 9, 9})}, {}, 1,
       ActivityEvent::Deployed, ActivityEvent::Succeeded, "agent", "1.2.3.4"},
      {"install, nothing", 0, {}, Pkg("x", {1, 0, 0, 0}), 0, {}, {}, "", ""},
      {"notify, available", 1, {Pkg("y", {1, 0, 0, 0})}, Pkg("agent", {2, 0, 1, 7}), 1, ActivityEvent::Check,
       ActivityEvent::Succeeded, "agent", "2.0.1.7"},
      {"notify, nothing", 1, {}, {}, 0, {}, {}, "", ""},
      {"unknown mode", 2, {Pkg("y", {1, 0, 0, 0})}, Pkg("z", {1, 0, 0, 0}), 1, ActivityEvent::Check,
       ActivityEvent::Failed, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetMode(c.mode);
    plugin_.installed = c.installed;
    plugin_.available = c.available;
    // The plugin's counters add up over all the cases, so each case compares the difference.
    const int updates_before = plugin_.update_runs();
    const int syncs_before = plugin_.syncs();
    ASSERT_FALSE(Run());
    EXPECT_EQ(plugin_.update_runs() - updates_before, c.mode == 0 ? 1 : 0);
    EXPECT_EQ(plugin_.syncs() - syncs_before, c.mode == 1 ? 1 : 0);
    std::vector<ActivityEvent> evs = Published();
    // The count is this case's alone, so Published has to return just the events since the
    // previous call.
    ASSERT_EQ(static_cast<int>(evs.size()), c.events);
    if (c.events == 0) continue;
    const ActivityEvent& ev = evs[0];
    EXPECT_EQ(ev.observer().kind(), ActivityEvent::UpdateOp);
    EXPECT_EQ(ev.observer().id(), "AppUpdate");
    EXPECT_EQ(ev.action(), c.action);
    EXPECT_EQ(ev.outcome(), c.outcome);
    EXPECT_EQ(ev.completion(), ActivityEvent::Notify);
    EXPECT_EQ(ev.target().kind(), ActivityEvent::Package);
    EXPECT_EQ(ev.target().id(), c.target);
    EXPECT_EQ(ev.data().at("version"), c.version);
    EXPECT_EQ(ev.data().at("name"), "");
    EXPECT_EQ(ev.at(), clock_.Now().Unix());
  }
}

TEST_F(AppUpdateTaskTest, ToolFailureFailsTheRunAndPublishesNothing) {
  // No mode is set before the first run, so this relies on the fixture's settings starting in
  // Install mode.
  plugin_.update_error = base::Error::New("tool exited 3");
  EXPECT_EQ(Run().Text(), "tool exited 3");
  SetMode(1);
  plugin_.sync_error = base::Error::New("no network");
  EXPECT_EQ(Run().Text(), "no network");
  EXPECT_TRUE(Published().empty());
}

TEST_F(AppUpdateTaskTest, PreExecNeedsTheContainer) {
  AppUpdateTask task;
  ActivityOutbox outbox;
  base::Result<bool> r = task.PreExec(nullptr, logger_, outbox);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "invalid arg");
  // The empty state is carried as the text {} inside a string, not as a nested object.
  EXPECT_EQ(*Marshal(task), R"({"Id":"*tasks.AppUpdateTask","State":"{}"})");
}

// The plugin's Update blocks until released; the second run beside it
// returns at once without a call.
class BlockingPlugin : public services::FakeAppUpdatePlugin {
 public:
  // Used as one-shot signals: Cancel raises one and Wait blocks until it is raised.
  base::Context entered, release;
  base::Result<std::vector<update::Package>> Update() override {
    entered.Cancel();
    release.Wait();
    return services::FakeAppUpdatePlugin::Update();
  }
};

TEST_F(AppUpdateTaskTest, SecondRunBesideTheFirstReturnsAtOnce) {
  BlockingPlugin plugin;
  plugin.installed = {Pkg("agent", {1, 0, 0, 0})};
  core_.app_update = &plugin;
  AppUpdateTask first, second;
  ASSERT_TRUE(*Pre(first));
  ASSERT_TRUE(*Pre(second));
  // Starts as an error, so the check after the join fails unless the thread really stored a
  // result.
  base::Error first_err = base::Error::New("not run");
  std::thread t([&] { first_err = first.Execute(base::Context()); });
  // From here the first run is inside Update and holds the running flag, so the second is sure to
  // meet it.
  plugin.entered.Wait();
  // EXPECT and not ASSERT until the join: returning early would destroy a joinable thread, which
  // terminates the process.
  EXPECT_FALSE(second.Execute(base::Context()));
  EXPECT_TRUE(Logged("another instance running, exit"));
  plugin.release.Cancel();
  t.join();
  EXPECT_FALSE(first_err);
  EXPECT_EQ(plugin.update_runs(), 1);
  EXPECT_EQ(Published().size(), 1u);
}

}  // namespace
}  // namespace tavro::tasks
