// The supervisor over the real scheduler, settings store, record store and
// TavroAgent front, with a fake clock, fake wake notifications and fake
// plugins at the engine edges.
#include "tavro/agent/supervisor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/agent/fake_wake_notifier.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/scheduler/local_time.h"
#include "tavro/scheduler/test_core_services.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/fake_quarantine_plugin.h"
#include "tavro/services/fake_update_plugin.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/settings_store.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/fs_storage.h"
#include "tavro/tasks/app_update_task.h"

namespace tavro::agent {
namespace {

using base::testing::Eventually;
using namespace std::chrono_literals;

// Real-time protection that is healthy, running and startable as told.
class FakeScanPlugin : public services::ScanPlugin {
 public:
  // Only the protection calls below keep state; the rest of the plugin interface answers success
  // or refuses, because the supervisor's tests look at nothing else.
  base::Error ApExcludeProcess(int64_t, int64_t) override { return {}; }
  base::Error ApFlushCache() override { return {}; }
  bool ApHealthy() override { return healthy.load(); }
  // Counts the call as well as switching the flag, so that a restart (one stop, one start) can be
  // told from protection that simply kept running. The monitor is ignored, and the start always
  // succeeds.
  base::Error ApStart(services::ApActivityMonitor*) override {
    ++starts;
    running = true;
    return {};
  }
  base::Error ApStop() override {
    ++stops;
    running = false;
    return {};
  }
  void Close() override {}
  bool IsApRunning() override { return running.load(); }
  // Answers with an error rather than a null channel, so a caller that does start a scan here gets
  // a plain failure.
  base::Result<std::shared_ptr<services::ScanEventChannel>> Scan(const base::Context*, services::ScanType,
                                                                 services::ScanAction,
                                                                 const services::ScanCreateRequest_Options*,
                                                                 const std::vector<std::string>&,
                                                                 std::shared_ptr<services::ScanVisitor>) override {
    return base::Error::New("not here");
  }
  base::Error SwitchDb(const std::string&) override { return {}; }
  base::Error SyncSettings() override { return {}; }

  // Atomic because the supervisor calls the plugin from its loop thread while the test's thread
  // sets and reads these values. Protection counts as unhealthy until a test says otherwise.
  std::atomic<bool> healthy{false};
  std::atomic<bool> running{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
};

// Gives the handlers a monitor to pass on to ApStart; the fake plugin drops it, so the answers
// here carry no meaning for the tests.
class NullMonitor : public services::ApActivityMonitor {
 public:
  std::pair<bool, int64_t> Filter(int64_t, const std::string&, uint64_t) override { return {false, 0}; }
  int64_t Verdict(const ::services::ApEvent&) override { return 0; }
};

// The tasks registered on the way to Ready when the agent is unmanaged. A managed agent has the
// same list without "UpdateApp".
const std::vector<std::string> kDefaults = {"QuarantinePrune", "ScanHistoryPrune", "ApHistoryPrune", "UpdateApp",
                                            "UpdateDefinitions"};

// Builds the services once per test and the supervisor on request, so that a test can prepare
// settings, plugins and stored tasks before start-up reads them.
class SupervisorTest : public ::testing::Test {
 protected:
  // The container is filled from the store upwards. The agent comes last because its handlers take
  // the container's address, and the container is then pointed back at the agent, which is how the
  // scheduled tasks reach it.
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    auto st = storage::NewFsStorage(dir_.path() + "/store", log::Logger());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    storage_ = std::move(*st);
    logger_ = log::Logger(log_out_, log::LoggerOptions{});
    auto s = services::SettingsStore::Open(storage_.get(), logger_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    settings_ = std::move(*s);
    core_.acl = &acl_;
    core_.settings = settings_.get();
    core_.scan = &scan_;
    core_.update = &update_;
    core_.storage = storage_.get();
    core_.quarantine = &quarantine_;
    core_.scan_history = &scan_history_;
    core_.ap_history = &ap_history_;
    HandlerDeps deps{&core_, logger_};
    deps.ap_monitor = &monitor_;
    agent_ = std::make_unique<TavroAgent>(deps);
    core_.agent = agent_.get();
  }
  // Stop comes before Close: the loop and the wake handling must have ended before the tracker and
  // the scheduler are closed. The pointer is null when a test built no supervisor or has already
  // dropped it.
  void TearDown() override {
    if (sup_) {
      sup_->Stop();
      (void)sup_->Close();
    }
  }

  // Builds the supervisor; `start` also starts it.
  void Build(bool start = true) {
    SupervisorOptions o;
    o.clock = &clock_;
    o.logger = logger_;
    // The supervisor takes ownership of the notifier; the raw pointer kept here is valid until
    // that supervisor is destroyed, and the next Build replaces it.
    auto w = std::make_unique<FakeWakeNotifier>();
    wake_ = w.get();
    if (refuse_wake_) w->RefuseRegistration();
    o.wake = std::move(w);
    auto s = Supervisor::New(SupervisorConfig{dir_.path() + "/ddb"}, &core_, std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sup_ = std::move(*s);
    if (start) {
      // An error converts to true when it is set, so ASSERT_FALSE means success here and in the
      // other checks on a returned error.
      ASSERT_FALSE(sup_->Start());
    }
  }
  // The transitions run on the supervisor's own thread, so Ready has to be polled for and cannot
  // be read right after Start.
  bool Ready() {
    return Eventually([&] { return sup_->State() == SupervisorState::kReady; });
  }
  // Counts log lines whose message is exactly `msg`. The closing quote is part of the search:
  // "scheduling app update" does not count a line that says "scheduling app update init".
  int Count(const std::string& msg) const {
    int n = 0;
    for (const std::string& l : log_out_->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }
  // Offset of the first line with this exact message in the whole log, so comparing two offsets
  // compares the order of writing. A message that was not logged gives npos, the largest value.
  size_t Pos(const std::string& msg) const {
    const std::string all = log_out_->Text();
    return all.find("\"msg\":\"" + msg + "\"");
  }
  // Writes straight to the settings store, not through the agent's ToggleFeature, so the stored
  // state changes without a call to the plugin.
  void SetFeature(services::FeatureType f, bool active) {
    services::FeatureState fs;
    fs.set_feature(f);
    fs.set_active(active);
    ASSERT_FALSE(settings_->SetFeatureState(services::AclLocalSecurityContext(), fs));
  }
  // Reads the options, changes one field and stores them all, which keeps the other fields. The
  // supervisor is not told; a test that wants it to react calls OnGeneralOptionsChanged itself.
  void SetDefinitionsPeriod(int minutes) {
    services::GeneralOptions o = settings_->GetGeneralOptions();
    o.set_definitionupdate(minutes);
    ASSERT_FALSE(settings_->SetGeneralOptions(services::AclLocalSecurityContext(), o));
  }

  // Declared first and so destroyed last, after the stores that keep their files in it.
  base::testing::TempDir dir_;
  std::unique_ptr<storage::FsStorage> storage_;
  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  log::Logger logger_;
  std::unique_ptr<services::SettingsStore> settings_;
  services::FakeAclService acl_;
  FakeScanPlugin scan_;
  services::FakeUpdatePlugin update_;
  services::FakeQuarantinePlugin quarantine_;
  services::FakeScanHistory scan_history_;
  services::FakeApHistory ap_history_;
  NullMonitor monitor_;
  services::testing::FakeCoreServices core_;
  std::unique_ptr<TavroAgent> agent_;
  // Tests rely on the minute: 10:17 local time is what the hourly schedules are derived from.
  base::FakeClock clock_{scheduler::FromLocal(2026, 3, 2, 10, 17, 0)};
  FakeWakeNotifier* wake_ = nullptr;
  bool refuse_wake_ = false;
  // Declared last and so destroyed first, while the container, the clock and the plugins it points
  // to still exist.
  std::unique_ptr<Supervisor> sup_;
};

TEST_F(SupervisorTest, FirstStartUnmanagedReachesReadyWithTheDefaultTasksInOrder) {
  // Built without starting, because once the loop runs kStarting may already have passed.
  Build(false);
  EXPECT_EQ(sup_->State(), SupervisorState::kStarting);
  ASSERT_FALSE(sup_->Start());
  ASSERT_TRUE(Ready()) << log_out_->Text();
  for (const std::string& id : kDefaults) EXPECT_TRUE(sup_->Scheduler().IsRegistered(id)) << id;
  // The one-shot tasks are gone once they ran.
  EXPECT_TRUE(Eventually([&] {
    // Ready does not wait for the one-shot tasks to leave the scheduler, so their removal is
    // polled for. The scheduler's cycle is left at its default of 60 seconds, hence the explicit
    // request at each turn.
    sup_->Scheduler().ExecNow();
    return !sup_->Scheduler().IsRegistered("InitDefinitions") && !sup_->Scheduler().IsRegistered("InitAppUpdate");
  }));
  // The initial update asked for the configured folder with SyncInitial.
  const std::vector<std::string> calls = update_.Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Sync " + dir_.path() + "/ddb 0"), calls.end());
  // Registration order and the transitions around it.
  const std::vector<std::string> order = {"bootstrap done",         "scheduling scan init",
                                          "scheduling app update init", "starting scheduler",
                                          "init threat def done, scheduling tasks", "scheduling quarantine prune",
                                          "scheduling scan history prune", "scheduling ap history prune",
                                          "scheduling app update",  "scheduling definitions update"};
  // Compares each message with the one before it. A missing later message would pass the
  // comparison, since npos is larger than any offset, so it is asserted first; a missing first
  // message fails the comparison by itself.
  for (size_t i = 1; i < order.size(); ++i) {
    ASSERT_NE(Pos(order[i]), std::string::npos) << order[i];
    EXPECT_LT(Pos(order[i - 1]), Pos(order[i])) << order[i - 1] << " / " << order[i];
  }
  // The default definitions period is in force.
  EXPECT_EQ(sup_->DefinitionsInterval(),
            std::chrono::minutes(settings_->GetGeneralOptions().definitionupdate()));
  EXPECT_EQ(wake_->Registered(), 1);
  EXPECT_TRUE(wake_->Started());
}

TEST_F(SupervisorTest, PruningTasksShareTheHourlyScheduleAtTheMinuteOfRegistration) {
  Build();
  ASSERT_TRUE(Ready());
  const std::string metrics = sup_->Scheduler().MetricsJson();
  // Registered at 10:17 local time: minute 17 of every hour.
  for (const char* id : {"QuarantinePrune", "ScanHistoryPrune", "ApHistoryPrune"}) {
    EXPECT_NE(metrics.find(std::string("\"") + id + "\""), std::string::npos) << metrics;
  }
  // The schedule keeps its minutes as a bit mask, bit n for minute n: minute 17 gives 1 << 17 =
  // 131072, which the metrics print in decimal. The shift is done in 64 bits because minutes run
  // up to 59.
  EXPECT_NE(metrics.find(std::to_string(uint64_t{1} << 17)), std::string::npos) << metrics;
}

TEST_F(SupervisorTest, ManagedAgentRevokesTheApplicationUpdate) {
  core_.managed = true;
  {
    // An earlier unmanaged life left "UpdateApp" in the task store.
    auto s = scheduler::Scheduler::New(&core_, logger_, {.clock = &clock_});
    // This scheduler uses the same container and so the same task store. It is closed before
    // Build, so the supervisor's scheduler finds the record as a restart would.
    ASSERT_TRUE(s.ok());
    ASSERT_FALSE((*s)->Register("UpdateApp", scheduler::NewSchedulePeriodic(24h), tasks::NewAppUpdateTask()));
    (*s)->Close();
  }
  Build();
  ASSERT_TRUE(Ready()) << log_out_->Text();
  // Ready reloads the persisted tasks, so the stored "UpdateApp" would still be registered here if
  // it were not revoked.
  EXPECT_FALSE(sup_->Scheduler().IsRegistered("UpdateApp"));
  EXPECT_FALSE(sup_->Scheduler().IsRegistered("InitAppUpdate"));
  // The missing registration alone would not prove this, since a one-shot task is also gone once
  // it has run; the log shows it was not scheduled at all.
  EXPECT_EQ(Count("scheduling app update init"), 0);
  for (const char* id : {"QuarantinePrune", "ScanHistoryPrune", "ApHistoryPrune", "UpdateDefinitions"}) {
    EXPECT_TRUE(sup_->Scheduler().IsRegistered(id)) << id;
  }
}

TEST_F(SupervisorTest, FailedInitialUpdateStillReachesReady) {
  // Set before Build, because the first update runs soon after Start. Start-up waits for the task
  // to complete, not to succeed; otherwise a machine without network would stay without its
  // periodic tasks.
  update_.sync_error = base::Error::New("no network");
  Build();
  ASSERT_TRUE(Ready()) << log_out_->Text();
  for (const std::string& id : kDefaults) EXPECT_TRUE(sup_->Scheduler().IsRegistered(id)) << id;
}

TEST_F(SupervisorTest, ProtectionIsSwitchedOnAtReadyWhenItsFeatureIsActive) {
  // Both rounds use the same stores, so the second start also finds the tasks that the first one
  // persisted.
  for (bool active : {false, true}) {
    SCOPED_TRACE(active);
    SetFeature(services::ActiveProtection, active);
    scan_.starts = 0;
    Build();
    ASSERT_TRUE(Ready());
    EXPECT_EQ(scan_.starts.load(), active ? 1 : 0);
    sup_->Stop();
    (void)sup_->Close();
    // Build creates the new supervisor before it assigns over the old one. Without this reset two
    // supervisors would exist for a moment over the same store.
    sup_.reset();
  }
}

TEST_F(SupervisorTest, DefinitionsPeriodChangeReregistersOnce) {
  SetDefinitionsPeriod(30);
  // Before the defaults exist there is nothing to re-register.
  Build(false);
  SetDefinitionsPeriod(45);
  // The period differs from the one in use (45 against 0), but "UpdateDefinitions" is not
  // registered yet: the attempt is logged as failed and the period stays zero.
  sup_->OnGeneralOptionsChanged();
  EXPECT_EQ(Count("failed to reschedule def update"), 1);
  EXPECT_EQ(sup_->DefinitionsInterval(), 0ns);

  ASSERT_FALSE(sup_->Start());
  ASSERT_TRUE(Ready());
  // The defaults took the stored value.
  EXPECT_EQ(sup_->DefinitionsInterval(), 45min);
  SetDefinitionsPeriod(60);
  sup_->OnGeneralOptionsChanged();
  EXPECT_EQ(sup_->DefinitionsInterval(), 60min);
  // The stored period is still 60 minutes, equal to the one in use, so the second call changes
  // nothing and the count stays at one.
  sup_->OnGeneralOptionsChanged();
  EXPECT_EQ(Count("def update rescheduled"), 1);
  EXPECT_TRUE(sup_->Scheduler().IsRegistered("UpdateDefinitions"));
}

TEST_F(SupervisorTest, SetGeneralOptionsThroughTheFrontReachesTheSupervisor) {
  Build();
  ASSERT_TRUE(Ready());
  HandlerDeps deps{&core_, logger_};
  deps.ap_monitor = &monitor_;
  // The fixture's agent was made before the supervisor existed and is not wired to it, so a second
  // front is built from wired handler dependencies.
  sup_->Wire(deps);
  TavroAgent wired(deps);
  services::GeneralOptions o = settings_->GetGeneralOptions();
  // Added to whatever is stored, so the period is sure to differ; an equal one would not be
  // registered again.
  o.set_definitionupdate(o.definitionupdate() + 15);
  services::Empty e;
  ASSERT_FALSE(wired.SetGeneralOptions(services::RequestContext::Local(), o, &e));
  EXPECT_EQ(sup_->DefinitionsInterval(), std::chrono::minutes(o.definitionupdate()));
  EXPECT_EQ(Count("def update rescheduled"), 1);
}

// A local caller holding DefManageUpdates (or a policy) reaches the
// period: one that overflows as nanoseconds is saturated, never wrapped
// into a short or negative period; one that is not positive is refused and
// the period in use stays.
TEST_F(SupervisorTest, DefinitionsPeriodsFromOutsideSaturate) {
  Build();
  ASSERT_TRUE(Ready());
  HandlerDeps deps{&core_, logger_};
  deps.ap_monitor = &monitor_;
  sup_->Wire(deps);
  TavroAgent wired(deps);
  struct Case {
    int32_t minutes;
    std::chrono::nanoseconds want;
  };
  // The order matters: 0 and -1 are refused, so they expect the period left by the first case.
  // 1537228673 minutes is the value that would mislead: in nanoseconds it exceeds five times 2^64
  // by about 11.5 seconds, so plain 64-bit arithmetic would give a short, believable period. The
  // final 90 shows that a usable value still replaces the saturated one.
  for (const Case& c : {Case{INT32_MAX, base::kLongestDuration}, Case{0, base::kLongestDuration},
                        Case{-1, base::kLongestDuration}, Case{1537228673, base::kLongestDuration},
                        Case{90, std::chrono::minutes(90)}}) {
    SCOPED_TRACE(c.minutes);
    services::GeneralOptions o = settings_->GetGeneralOptions();
    o.set_definitionupdate(c.minutes);
    services::Empty e;
    (void)wired.SetGeneralOptions(services::RequestContext::Local(), o, &e);
    EXPECT_EQ(sup_->DefinitionsInterval(), c.want);
    EXPECT_TRUE(sup_->Scheduler().IsRegistered("UpdateDefinitions"));
  }
}

// Three outcomes of a wake: protection that is not wanted is left alone, healthy protection is
// left running, and unhealthy protection is stopped and started once.
TEST_F(SupervisorTest, WakeHandling) {
  struct Case {
    const char* name;
    bool active;
    bool healthy;
    int stops, starts;
    const char* msg;
  } cases[] = {
      {"inactive", false, false, 0, 0, "AP disabled"},
      {"healthy", true, true, 0, 0, "ap healthy"},
      {"unhealthy", true, false, 1, 1, "started AP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetFeature(services::ActiveProtection, c.active);
    Build();
    ASSERT_TRUE(Ready());
    // Set after Ready, because with the feature active start-up has already called ApStart once.
    // The counters and the log are cleared so that the checks below see the wake alone.
    scan_.healthy = c.healthy;
    scan_.stops = 0;
    scan_.starts = 0;
    log_out_->Clear();
    ASSERT_TRUE(Eventually([&] { return wake_->Registered() == 1; }));
    EXPECT_EQ(wake_->Wake(), 1);
    EXPECT_EQ(Count("system wakeup from sleep"), 1);
    EXPECT_EQ(Count("refreshing next scheduled scan info"), 1);
    EXPECT_EQ(Count(c.msg), 1) << log_out_->Text();
    EXPECT_EQ(scan_.stops.load(), c.stops);
    EXPECT_EQ(scan_.starts.load(), c.starts);
    // The restart must not show in the settings: the feature keeps the state the user chose and
    // carries no error.
    auto fs = settings_->GetFeatureStatus(services::ActiveProtection);
    ASSERT_TRUE(fs.has_value());
    EXPECT_EQ(fs->active(), c.active);
    EXPECT_FALSE(fs->error());
    sup_->Stop();
    (void)sup_->Close();
    sup_.reset();
  }
}

TEST_F(SupervisorTest, NoWakeHandlingAfterStop) {
  SetFeature(services::ActiveProtection, true);
  Build();
  ASSERT_TRUE(Ready());
  sup_->Stop();
  EXPECT_EQ(wake_->Registered(), 0);
  EXPECT_TRUE(wake_->Closed());
  log_out_->Clear();
  // The notifier no longer has a registration to call, so the handling is entered directly, like a
  // notification that was already on its way when Stop ran.
  sup_->OnWakeForTesting();
  EXPECT_EQ(Count("system wakeup from sleep"), 0);
  // The feature is active and the fake reports unhealthy, so handling that did run would have
  // stopped protection and raised this count.
  EXPECT_EQ(scan_.stops.load(), 0);
}

TEST_F(SupervisorTest, RefusedWakeRegistrationIsLoggedAndStartUpGoesOn) {
  // Build reads this flag, so it is set first. Start succeeds all the same, which Build asserts.
  refuse_wake_ = true;
  Build();
  ASSERT_TRUE(Ready());
  EXPECT_EQ(Count("failed to register wake notifications"), 1);
}

TEST_F(SupervisorTest, BootstrapFailureStaysBootstrapped) {
  // The task store refuses every record: nothing can be registered.
  auto fs = storage::NewFsStorage(dir_.path() + "/store", log::Logger());
  ASSERT_TRUE(fs.ok());
  // Wraps a second store over the same folder and fails saves in the scheduler's area alone. The
  // settings keep using the fixture's own store and are not affected.
  scheduler::testing::FlakyStorage flaky(std::move(*fs));
  flaky.fail_save_area = static_cast<int>(storage::StoreType::kSchdlr);
  core_.storage = &flaky;
  Build();
  ASSERT_TRUE(Eventually([&] { return sup_->State() == SupervisorState::kBootstrapped; }));
  // Matches the bare message "failed"; messages that merely begin with that word are not counted.
  EXPECT_TRUE(Eventually([&] { return Count("failed") == 1; })) << log_out_->Text();
  EXPECT_NE(log_out_->Text().find("\"tid\":\"Bootstrap\""), std::string::npos);
  EXPECT_EQ(Count("starting scheduler"), 0);
  // Nothing can be waited for when the point is that no transition follows, so the loop gets a
  // short time in which a wrong one would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sup_->State(), SupervisorState::kBootstrapped);
  // The supervisor is taken down here and not left to TearDown, which runs after this body has
  // destroyed the local storage that the scheduler uses.
  sup_->Stop();
  (void)sup_->Close();
  sup_.reset();
}

TEST_F(SupervisorTest, MissingCoreLoggerFailsConstruction) {
  // No logger is passed in the options, so New turns to the container's and has to return an
  // error, not a supervisor without a logger.
  auto s = Supervisor::New(SupervisorConfig{"x"}, &core_);  // the fake container has no log service
  ASSERT_FALSE(s.ok());
}

}  // namespace
}  // namespace tavro::agent
