/*
 * Drives scheduled scans from PreExec to the end event against a scripted agent, a fake history
 * and a fake power source. A test sets the agent's events and errors, runs the task, then looks at
 * the requests the agent recorded and at the events and log lines the task left. The agent saves a
 * history record only for a scan that ran to its end, which is how the tests steer between
 * finished and canceled.
 */
#include "tavro/tasks/scheduled_scan_task.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/platform/machine.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/history/scan_record.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/schema/security_context.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/task_test_support.h"

namespace tavro::tasks {
namespace {

using ::services::ActivityEvent;
using ::services::ScanEvent;

// Without a threat the event only affects progress; with one it also has to carry an id, by which
// the task asks for remediation.
ScanEvent Obj(::services::ObjectType type, int progress, std::string threat = "", std::string id = "") {
  ScanEvent ev;
  ev.set_type(type);
  ev.set_progress(progress);
  ev.set_threat(std::move(threat));
  ev.set_id(std::move(id));
  return ev;
}

// The local service as the task sees it: ScanCreate hands out ids
// "scan-1", "scan-2", ...; ScanStart sends the scripted events and, unless
// told the scan was stopped, saves the scan's record in the history.
class ScriptedAgent : public services::UnimplementedTavroAgentServer {
 public:
  explicit ScriptedAgent(services::ScanHistory* history) : history_(history) {}

  std::vector<ScanEvent> events;
  base::Error create_error, start_error, remediate_error;
  // Makes ScanStart return without error but save no record, which is what the task takes for a
  // canceled scan.
  bool stopped_from_outside = false;
  // Event ids whose primary remediation fails.
  std::set<std::string> primary_fails;
  // ScanStart waits here when set (cancelled: go on).
  base::Context* gate = nullptr;
  // A context used as a one-time signal: ScanStart cancels it on entry, and a test waits on it to
  // know that the scan is under way.
  base::Context start_entered;

  std::vector<::services::ScanCreateRequest> creates;
  std::vector<std::string> stops;
  std::vector<::services::ScanRemediationRequest> remediations;
  // One entry for each ScanCreate and ScanStart call, telling whether its context was internal.
  std::vector<bool> internal_calls;

  base::Error ScanCreate(const services::RequestContext& ctx, const ::services::ScanCreateRequest& req,
                         ::services::Scan* out) override {
    std::lock_guard<std::mutex> lock(mu_);
    internal_calls.push_back(ctx.Internal());
    // A failed creation is not recorded in creates and uses up no id, though its context is.
    if (create_error) return create_error;
    creates.push_back(req);
    // The size is read after the push, so the first scan is "scan-1".
    out->set_id("scan-" + std::to_string(creates.size()));
    return {};
  }
  base::Error ScanStart(const ::services::Scan& scan, services::TavroAgent_ScanStartServer& stream) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      internal_calls.push_back(stream.Context().Internal());
    }
    start_entered.Cancel();
    // The wait is outside mu_, so calls from other scans can reach the agent meanwhile.
    if (gate != nullptr) gate->Wait();
    // The events go out before start_error is returned, so a failing scan can still report
    // progress and threats first.
    for (const ScanEvent& ev : events) TAVRO_RETURN_IF_ERROR(stream.Send(ev));
    if (start_error) return start_error;
    if (!stopped_from_outside) {
      services::ScanRecord rec;
      rec.id = scan.id();
      TAVRO_RETURN_IF_ERROR(history_->Save(rec));
    }
    return {};
  }
  base::Error ScanStop(const services::RequestContext&, const ::services::Scan& scan, ::services::Empty*) override {
    std::lock_guard<std::mutex> lock(mu_);
    stops.push_back(scan.id());
    return {};
  }
  base::Error ScanReportRemediate(const services::RequestContext&, const ::services::ScanRemediationRequest& req,
                                  ::services::ScanRemediationResponse* resp) override {
    std::lock_guard<std::mutex> lock(mu_);
    remediations.push_back(req);
    // The request is recorded before the error is returned, so a test can see the attempt either
    // way.
    if (remediate_error) return remediate_error;
    for (const auto& a : req.actions()) {
      auto* r = resp->add_results();
      r->set_eventid(a.eventid());
      r->set_action(a.action());
      // primary_fails counts only for the agent's very first remediation call, because the size
      // already includes the current request. With "e2" in the set, e2 fails in the first call and
      // succeeds from the second on, even in a later scan.
      r->set_value(remediations.size() > 1 || primary_fails.count(a.eventid()) == 0);
      if (!r->value()) r->set_reason("locked");
    }
    return {};
  }

 private:
  std::mutex mu_;
  services::ScanHistory* history_;
};

::services::ScheduledScan Sched(::services::ScanType type, std::string name, bool enabled = true,
                                std::vector<std::string> locations = {}) {
  ::services::ScheduledScan s;
  s.mutable_id()->set_type(type);
  s.mutable_id()->set_name(std::move(name));
  s.set_enabled(enabled);
  for (auto& l : locations) s.add_location(l);
  return s;
}

// A machine on external power, on battery, or without a readable source.
platform::Machine::Sources Power(std::shared_ptr<compat::PowerSource> power) {
  platform::Machine::Sources s;
  s.power = std::move(power);
  return s;
}

class ScheduledScanTaskTest : public testing::TaskFixture {
 protected:
  ScheduledScanTaskTest() {
    // The fixture's core hands these two to the task in PreExec, which is where the task picks up
    // its services.
    core_.scan_history = &history_;
    core_.agent = &agent_;
  }

  // The two actions are fixed and differ, so a test can tell from a request which round of
  // remediation it belongs to.
  void SetOptions(bool show_always, bool notify_off, bool on_battery = false) {
    ::services::ScheduledScansOptions o = settings_->GetScheduledScansOptions();
    o.set_primaryaction(::services::Quarantine);
    o.set_secondaryaction(::services::Delete);
    o.set_showresultsalways(show_always);
    o.set_notifyoff(notify_off);
    o.set_runonbattery(on_battery);
    ASSERT_FALSE(settings_->SetScheduledScansOptions(services::AclLocalSecurityContext(), o));
  }

  // Builds the task through the checked constructor, so only valid parameters may be passed; it
  // then gets the fixture's clock for its event times.
  std::unique_ptr<ScheduledScanTask> Task(const ::services::ScheduledScan& s) {
    auto t = NewScheduledScanTask(s);
    EXPECT_TRUE(t.ok());
    (*t)->SetClock(&clock_);
    return std::move(*t);
  }

  // Follows the order the task needs, PreExec then Execute, and expects PreExec to let the run go
  // ahead. The context is never cancelled.
  base::Error Run(ScheduledScanTask& task) {
    base::Result<bool> pre = Pre(task);
    EXPECT_TRUE(pre.ok() && *pre);
    return task.Execute(base::Context());
  }

  std::vector<ActivityEvent> Of(const std::vector<ActivityEvent>& evs, ActivityEvent::Action action) {
    std::vector<ActivityEvent> out;
    for (const auto& e : evs) {
      if (e.action() == action) out.push_back(e);
    }
    return out;
  }

  // A fake machine on external power, so the battery check does not depend on the computer running
  // the tests.
  platform::ScopedMachine machine_{Power(std::make_shared<compat::FakePowerSource>())};
  services::FakeScanHistory history_{&clock_};
  // Declared after history_, whose address it keeps.
  ScriptedAgent agent_{&history_};
};

TEST_F(ScheduledScanTaskTest, ParamsAreChecked) {
  struct Case {
    const char* what;
    ::services::ScheduledScan scan;
    bool ok;
  };
  ::services::ScheduledScan no_id;
  no_id.set_enabled(true);
  // The disabled Full scan with locations is refused while the disabled Custom scan without them
  // passes: being disabled excuses only the missing list.
  const Case cases[] = {
      {"quick with locations", Sched(::services::Quick, "q", true, {"/x"}), false},
      {"full with locations", Sched(::services::Full, "f", false, {"/x"}), false},
      {"enabled custom without locations", Sched(::services::Custom, "c", true), false},
      {"no id", no_id, false},
      {"disabled custom without locations", Sched(::services::Custom, "c", false), true},
      {"custom with locations", Sched(::services::Custom, "c", true, {"/x"}), true},
      {"quick", Sched(::services::Quick, ""), true},
  };
  for (const Case& c : cases) {
    auto t = NewScheduledScanTask(c.scan);
    EXPECT_EQ(t.ok(), c.ok) << c.what;
    if (!t.ok()) {
      EXPECT_EQ(t.error().Text(), "invalid scan arguments") << c.what;
    }
  }
}

TEST_F(ScheduledScanTaskTest, CleanScanEndsSucceeded) {
  struct Case {
    bool show_always, notify_off;
    ActivityEvent::Completion want;
  };
  // Without threats only showresultsalways can raise a prompt, and the third case shows that
  // notifyoff takes it back.
  for (const Case c : {Case{false, false, ActivityEvent::Notify}, Case{true, false, ActivityEvent::Prompt},
                       Case{true, true, ActivityEvent::Notify}}) {
    // The options are read in PreExec, so they have to be set before Run.
    SetOptions(c.show_always, c.notify_off);
    auto task = Task(Sched(::services::Custom, "nightly", true, {"/data"}));
    ASSERT_FALSE(Run(*task));
    std::vector<ActivityEvent> evs = Published();
    ASSERT_EQ(Of(evs, ActivityEvent::Started).size(), 1u);
    std::vector<ActivityEvent> end = Of(evs, ActivityEvent::Scan);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].outcome(), ActivityEvent::Succeeded);
    EXPECT_EQ(end[0].completion(), c.want);
    EXPECT_EQ(end[0].data().at("threats"), "0");
    EXPECT_EQ(end[0].data().count("reason"), 0u);
    EXPECT_EQ(end[0].observer().kind(), ActivityEvent::SchScanOp);
    EXPECT_EQ(end[0].observer().id(), "nightly");
    EXPECT_EQ(end[0].source().kind(), ActivityEvent::ScheduleScan);
    EXPECT_EQ(end[0].source().id(), "Custom");
    EXPECT_EQ(end[0].target().kind(), ActivityEvent::Report);
    // The report named in the end event is the scan that was stopped last, which also shows that a
    // scan is stopped after a normal end.
    EXPECT_EQ(end[0].target().id(), agent_.stops.back());
  }
  const ::services::ScanCreateRequest& req = agent_.creates.back();
  EXPECT_EQ(req.type(), ::services::Custom);
  EXPECT_EQ(req.location(0), "/data");
  EXPECT_EQ(req.meta().at("scanId"), "nightly");
  EXPECT_EQ(req.meta().at("scheduled-scan"), "true");
  // The scheduled scan had no options, so the request has none either.
  EXPECT_FALSE(req.has_opts());
  for (bool internal : agent_.internal_calls) EXPECT_TRUE(internal);
  EXPECT_TRUE(agent_.remediations.empty());
  EXPECT_TRUE(Logged("no threats found"));
}

TEST_F(ScheduledScanTaskTest, QuickScanWithThreatsRemediatesAndRunsFull) {
  // With notifications off the end event stays a Notify although threats were found.
  SetOptions(false, true);
  // No name is given, so the events below have to use the type as observer id.
  auto s = Sched(::services::Quick, "");
  s.mutable_opts()->set_triggerfull(true);
  s.mutable_opts()->set_scanarchives(true);
  // The first threat comes with a process event, the others with file events; all three must reach
  // the remediation request.
  agent_.events = {Obj(::services::Process, 1, "Trojan.A", "e1"), Obj(::services::File, 5, "Trojan.B", "e2"),
                   Obj(::services::File, 9, "Trojan.C", "e3")};
  agent_.primary_fails = {"e2"};
  auto task = Task(s);
  ASSERT_FALSE(Run(*task));
  EXPECT_TRUE(agent_.creates[0].opts().scanarchives());
  // Primary for all three, then the secondary action for the one that failed.
  ASSERT_GE(agent_.remediations.size(), 2u);
  // There may be more than two requests, because the Full scan replays the same scripted events
  // and remediates them again. The first two belong to the Quick scan.
  EXPECT_EQ(agent_.remediations[0].scanid(), "scan-1");
  ASSERT_EQ(agent_.remediations[0].actions_size(), 3);
  EXPECT_EQ(agent_.remediations[0].actions(0).action(), ::services::Quarantine);
  ASSERT_EQ(agent_.remediations[1].actions_size(), 1);
  EXPECT_EQ(agent_.remediations[1].actions(0).eventid(), "e2");
  EXPECT_EQ(agent_.remediations[1].actions(0).action(), ::services::Delete);
  // The secondary Full scan, under its own observer id.
  ASSERT_EQ(agent_.creates.size(), 2u);
  EXPECT_EQ(agent_.creates[1].type(), ::services::Full);
  // The Quick scan's archive option must not carry over to the Full scan.
  EXPECT_FALSE(agent_.creates[1].has_opts() && agent_.creates[1].opts().scanarchives());
  // One end event for each scan, the Quick one first, as it is published before the Full scan is
  // created.
  std::vector<ActivityEvent> end = Of(Published(), ActivityEvent::Scan);
  ASSERT_EQ(end.size(), 2u);
  EXPECT_EQ(end[0].observer().id(), "Quick");
  EXPECT_EQ(end[0].outcome(), ActivityEvent::ThreatDetected);
  EXPECT_EQ(end[0].data().at("threats"), "3");
  EXPECT_EQ(end[0].completion(), ActivityEvent::Notify);
  EXPECT_EQ(end[1].observer().id(), "Full");
  EXPECT_TRUE(Logged("threats detected", {R"x("count":3)x"}));
  EXPECT_TRUE(Logged("primary remediation failed", {R"x("eventId":"e2")x", R"x("reason":"locked")x"}));
  EXPECT_TRUE(Logged("attempting secondary remediation", {R"x("count":1)x"}));
  EXPECT_TRUE(Logged("running secondary scan"));
}

TEST_F(ScheduledScanTaskTest, ProgressFollowsStagesAndTenPointSteps) {
  // 0 enters the System stage and 3 the Filesystem stage, so 8 is below the next mark of 13. 13 is
  // published, 20 falls short of 23, and 23 is published. The process event at 60 is ignored in
  // this stage, and 90 is published as a single step.
  agent_.events = {Obj(::services::Process, 0), Obj(::services::System, 1), Obj(::services::File, 3),
                   Obj(::services::Folder, 8), Obj(::services::File, 13), Obj(::services::File, 20),
                   Obj(::services::File, 23), Obj(::services::Process, 60), Obj(::services::File, 90)};
  auto task = Task(Sched(::services::Full, "weekly"));
  ASSERT_FALSE(Run(*task));
  std::vector<ActivityEvent> progress = Of(Published(), ActivityEvent::Changed);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : progress) got.emplace_back(e.data().at("scanStage"), e.data().at("scanProgress"));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"System", "0"}, {"Filesystem", "3"}, {"Filesystem", "13"}, {"Filesystem", "23"}, {"Filesystem", "90"}};
  EXPECT_EQ(got, want);
}

TEST_F(ScheduledScanTaskTest, StoppedScanEndsCanceled) {
  // The scan reports a threat but leaves no history record, so the threat must not be remediated
  // and the run still ends without error.
  agent_.stopped_from_outside = true;
  agent_.events = {Obj(::services::File, 5, "Trojan.A", "e1")};
  auto task = Task(Sched(::services::Quick, "q"));
  ASSERT_FALSE(Run(*task));
  std::vector<ActivityEvent> end = Of(Published(), ActivityEvent::Scan);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].outcome(), ActivityEvent::Canceled);
  EXPECT_EQ(end[0].data().at("reason"), "cancel requested");
  EXPECT_TRUE(agent_.remediations.empty());
}

TEST_F(ScheduledScanTaskTest, AStartedScanAlwaysEnds) {
  // Returned by ScanStart after the scan was created, so the task has to close a scan it has
  // already announced.
  agent_.start_error = base::Error::New("engine gone");
  auto task = Task(Sched(::services::Quick, "q"));
  EXPECT_EQ(Run(*task).Text(), "engine gone");
  EXPECT_TRUE(Logged("scan run failed", {R"x("error":"engine gone")x"}));
  // The scan is stopped even though starting it failed.
  EXPECT_EQ(agent_.stops, std::vector<std::string>{"scan-1"});
  std::vector<ActivityEvent> evs = Published();
  ASSERT_EQ(Of(evs, ActivityEvent::Started).size(), 1u);
  std::vector<ActivityEvent> end = Of(evs, ActivityEvent::Scan);
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0].outcome(), ActivityEvent::Failed);
  EXPECT_EQ(end[0].data().at("reason"), "engine gone");
  EXPECT_EQ(end[0].target().id(), "scan-1");

  // Nothing was started: nothing is published.
  agent_.create_error = base::Error::New("no engine");
  // The same task can run again. start_error is still set but is not reached, because creation
  // fails first.
  EXPECT_EQ(Run(*task).Text(), "no engine");
  EXPECT_TRUE(Logged("failed to create scan", {R"x("error":"no engine")x"}));
  // The first run's events were taken by the earlier call, so this sees only those of the second
  // run.
  EXPECT_TRUE(Published().empty());
}

TEST_F(ScheduledScanTaskTest, RemediationFailureIsTheRunsResult) {
  agent_.events = {Obj(::services::File, 5, "Trojan.A", "e1")};
  // Applies to the remediation call as a whole, not to a single threat, so no second round
  // follows.
  agent_.remediate_error = base::Error::New("report gone");
  auto task = Task(Sched(::services::Quick, "q"));
  EXPECT_EQ(Run(*task).Text(), "report gone");
  EXPECT_TRUE(Logged("failed to remediate", {R"x("error":"report gone")x"}));
  // The end event comes out although the run returns an error, since Execute publishes it before
  // returning the remediation error.
  EXPECT_EQ(Of(Published(), ActivityEvent::Scan).size(), 1u);
}

TEST_F(ScheduledScanTaskTest, DisabledOrOnBatterySkips) {
  auto disabled = Task(Sched(::services::Quick, "q", false));
  base::Result<bool> r = Pre(*disabled);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // A disabled scan is skipped silently; the battery case below publishes an event.
  EXPECT_TRUE(Published().empty());

  auto task = Task(Sched(::services::Quick, "q"));
  {
    // Takes the place of the fixture's machine until this block ends.
    platform::ScopedMachine battery(Power(std::make_shared<compat::FakePowerSource>(1200.0)));
    r = Pre(*task);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
    EXPECT_TRUE(Logged("disabling, on battery", {R"x("kind":"Quick")x", R"x("name":"q")x"}));
    // PreExec only puts the event in its outbox; the fixture's Pre must have passed it on for it
    // to appear here.
    std::vector<ActivityEvent> evs = Published();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].action(), ActivityEvent::Scan);
    EXPECT_EQ(evs[0].outcome(), ActivityEvent::Canceled);
    EXPECT_EQ(evs[0].target().id(), "");
    EXPECT_EQ(evs[0].data().at("reason"), "running on battery");
    // Either permission lets it run.
    task->RunOnBattery = true;
    // The task's own permission is tested with the global option off, and the global one further
    // down with the task's own off, so each is shown to be enough alone.
    EXPECT_TRUE(*Pre(*task));
    task->RunOnBattery = false;
    SetOptions(false, false, true);
    EXPECT_TRUE(*Pre(*task));
    SetOptions(false, false, false);
  }
  // A machine whose power source cannot be read is not on battery.
  platform::ScopedMachine unknown(Power(nullptr));
  // No power source is given here and both permissions are off, so the run is allowed only because
  // the machine does not count as being on battery.
  EXPECT_TRUE(*Pre(*task));
  ActivityOutbox outbox;
  // The parameters are valid, so the error comes from the missing core. It is an error and not a
  // skip.
  EXPECT_EQ(task->PreExec(nullptr, logger_, outbox).error().Text(), "invalid arg");
}

TEST_F(ScheduledScanTaskTest, OneQuickAtATimeCustomBeside) {
  // Holds the first scan inside ScanStart, so the overlap of the two Quick scans does not depend
  // on timing.
  base::Context gate;
  agent_.gate = &gate;
  auto first = Task(Sched(::services::Quick, "a"));
  auto second = Task(Sched(::services::Quick, "b"));
  auto custom = Task(Sched(::services::Custom, "c", true, {"/x"}));
  // PreExec takes no running flag, so all three tasks can be prepared before one of them runs.
  ASSERT_TRUE(*Pre(*first));
  ASSERT_TRUE(*Pre(*second));
  ASSERT_TRUE(*Pre(*custom));
  std::thread t([&] { EXPECT_FALSE(first->Execute(base::Context())); });
  // Once ScanStart has been entered, the first task holds the Quick flag. Without this wait the
  // second task could get the flag first and block at the gate on this thread.
  agent_.start_entered.Wait();
  // Returns at once with no error, although no scan was made for it.
  EXPECT_FALSE(second->Execute(base::Context()));
  EXPECT_TRUE(Logged("another instance running", {R"x("type":"Quick")x"}));
  // The gate stays open once cancelled, so the Custom scan below passes through it as well. That
  // scan may overlap the end of the first.
  gate.Cancel();
  EXPECT_FALSE(custom->Execute(base::Context()));
  t.join();
  // One for the first Quick scan and one for the Custom scan; the second Quick scan never reached
  // the agent.
  EXPECT_EQ(agent_.creates.size(), 2u);
}

TEST_F(ScheduledScanTaskTest, StoredStateRoundTrips) {
  auto s = Sched(::services::Quick, "morning");
  s.mutable_schedule()->add_day("Mon");
  s.mutable_schedule()->set_hour(7);
  auto task = Task(s);
  task->RunOnBattery = true;
  auto env = Marshal(*task);
  ASSERT_TRUE(env.ok());
  // The stored id has no type key, yet the type reads back as Quick below, because a key left out
  // leaves the field at its default. Quick must therefore remain the default, or stored scans
  // would change type.
  EXPECT_EQ(*env,
            R"({"Id":"*tasks.ScheduledScanTask","State":"{\"Params\":{\"id\":{\"name\":\"morning\"},)"
            R"(\"schedule\":{\"day\":[\"Mon\"],\"hour\":7},\"enabled\":true},\"RunOnBattery\":true}"})");
  auto back = Unmarshal(*env);
  ASSERT_TRUE(back.ok());
  // Unmarshal returns the base type, so the cast also shows that the envelope's Id led to the
  // right factory.
  auto* t = dynamic_cast<ScheduledScanTask*>(back->get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Params.id().name(), "morning");
  EXPECT_EQ(t->Params.id().type(), ::services::Quick);
  EXPECT_TRUE(t->RunOnBattery);
  EXPECT_TRUE(t->ExecMissed());
}

}  // namespace
}  // namespace tavro::tasks
