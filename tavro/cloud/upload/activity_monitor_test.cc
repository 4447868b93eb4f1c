/*
 * Checks the event mapping on its own first, then a running monitor against the fixture's gateway.
 * The mapping tests build an event with Ev, pass it to MapActivityEvent and read the message back,
 * with a log capture showing which inputs are dropped silently. The monitor tests publish through
 * the core's broadcaster, so an event crosses the monitor's listening thread, its queue and its
 * sending thread before the gateway records it. Those steps run on other threads, so results are
 * awaited with Eventually.
 */
#include "tavro/cloud/upload/activity_monitor.h"

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "tavro/cloud/upload/upload_test_fixture.h"

namespace tavro::cloud::upload {
namespace {

using namespace std::chrono_literals;
using Event = services::ActivityEvent;

// The defaults describe a successful event of a scheduled Quick scan with no data, so a case names
// only what differs from that. Quarantine cases have to override the source kind and id, because
// the mapping wants an Item there.
Event Ev(services::ActivityEvent_ObserverKind observer, services::ActivityEvent_Action action,
           services::ActivityEvent_ObjectKind source = services::ActivityEvent_ObjectKind_ScheduleScan,
           const std::string& source_id = "Quick", std::map<std::string, std::string> data = {},
           services::ActivityEvent_Outcome outcome = services::ActivityEvent_Outcome_Succeeded,
           services::ActivityEvent_Completion completion = services::ActivityEvent_Completion_Notify) {
  Event e;
  e.mutable_observer()->set_kind(observer);
  e.set_action(action);
  e.set_outcome(outcome);
  e.set_completion(completion);
  e.mutable_source()->set_kind(source);
  e.mutable_source()->set_id(source_id);
  for (const auto& [k, v] : data) (*e.mutable_data())[k] = v;
  // In seconds. The mapping multiplies by 1000, so the scan cases expect 1700000000000 in the
  // message.
  e.set_at(1700000000);
  return e;
}

constexpr auto kSch = services::ActivityEvent_ObserverKind_SchScanOp;
constexpr auto kDefs = services::ActivityEvent_ObserverKind_DefUpdateOp;
constexpr auto kQuar = services::ActivityEvent_ObserverKind_QuarantineOp;
constexpr auto kItem = services::ActivityEvent_ObjectKind_Item;
constexpr auto kSched = services::ActivityEvent_ObjectKind_ScheduleScan;

// Only stage events take their percentage from the data: "12" stays 12, while "0", "abc" and an
// absent value all become 5. Started, paused and resumed report 0, and a finished scan reports 100
// whatever its outcome. A scan that found threats still counts as complete, not as failed.
TEST(MapActivityEventTest, ScheduledScanProgress) {
  platform::testing::LogCapture log;
  using S = gw::ScanStatus;
  struct Case {
    const char* name;
    Event event;
    // nullopt means the event must produce no message at all, which is not the same as a message
    // with 0 percent.
    std::optional<std::pair<int, int>> want;  // status, percent
  } cases[] = {
      {"started", Ev(kSch, services::ActivityEvent_Action_Started), {{S::SCAN_STARTED, 0}}},
      {"system stage", Ev(kSch, services::ActivityEvent_Action_Changed, kSched, "Quick", {{"scanStage", "System"}, {"scanProgress", "12"}}),
       {{S::SCANNING_PROCESSES, 12}}},
      {"filesystem stage", Ev(kSch, services::ActivityEvent_Action_Changed, kSched, "Quick", {{"scanStage", "Filesystem"}, {"scanProgress", "60"}}),
       {{S::SCANNING_FILESYSTEM, 60}}},
      {"progress 0", Ev(kSch, services::ActivityEvent_Action_Changed, kSched, "Quick", {{"scanStage", "System"}, {"scanProgress", "0"}}),
       {{S::SCANNING_PROCESSES, 5}}},
      {"progress not a number", Ev(kSch, services::ActivityEvent_Action_Changed, kSched, "Quick", {{"scanStage", "Filesystem"}, {"scanProgress", "abc"}}),
       {{S::SCANNING_FILESYSTEM, 5}}},
      {"progress absent", Ev(kSch, services::ActivityEvent_Action_Changed, kSched, "Quick", {{"scanStage", "System"}}),
       {{S::SCANNING_PROCESSES, 5}}},
      {"initializing", Ev(kSch, services::ActivityEvent_Action_Changed, kSched, "Quick", {{"scanStage", "Initializing"}}), std::nullopt},
      {"no stage", Ev(kSch, services::ActivityEvent_Action_Changed), std::nullopt},
      {"unknown stage", Ev(kSch, services::ActivityEvent_Action_Changed, kSched, "Quick", {{"scanStage", "Warp"}}), std::nullopt},
      {"paused", Ev(kSch, services::ActivityEvent_Action_Paused), {{S::SCAN_PAUSED, 0}}},
      {"resumed", Ev(kSch, services::ActivityEvent_Action_Resumed), {{S::SCAN_RESUMED, 0}}},
      {"complete", Ev(kSch, services::ActivityEvent_Action_Scan), {{S::SCAN_COMPLETE, 100}}},
      {"threats found", Ev(kSch, services::ActivityEvent_Action_Scan, kSched, "Quick", {}, services::ActivityEvent_Outcome_ThreatDetected),
       {{S::SCAN_COMPLETE, 100}}},
      {"failed", Ev(kSch, services::ActivityEvent_Action_Scan, kSched, "Quick", {}, services::ActivityEvent_Outcome_Failed),
       {{S::SCAN_FAILED, 100}}},
      {"cancelled", Ev(kSch, services::ActivityEvent_Action_Scan, kSched, "Quick", {}, services::ActivityEvent_Outcome_Canceled),
       {{S::SCAN_ABORTED, 100}}},
      {"other action", Ev(kSch, services::ActivityEvent_Action_Restart), std::nullopt},
      {"not a scan type", Ev(kSch, services::ActivityEvent_Action_Started, kSched, "Weekly"), std::nullopt},
      {"other source kind", Ev(kSch, services::ActivityEvent_Action_Started, services::ActivityEvent_ObjectKind_Report), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MapActivityEvent(c.event, log.logger);
    // Presence is compared first and ends the test on a mismatch, because the lines below
    // dereference both optionals.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->message.scanstatus().status(), c.want->first) << c.name;
    EXPECT_EQ(got->message.scanstatus().scanpercent(), c.want->second) << c.name;
    // One expected type is enough here, since each forwarded case in the table has the source id
    // "Quick". The "Custom" check after the loop shows that the type follows the source id.
    EXPECT_EQ(got->message.scanstatus().scantype(), gw::QUICK) << c.name;
    EXPECT_EQ(got->message.time().timestamp(), 1700000000000) << c.name;
  }
  EXPECT_EQ(MapActivityEvent(Ev(kSch, services::ActivityEvent_Action_Started, kSched, "Custom"), log.logger)
                ->message.scanstatus().scantype(),
            gw::CUSTOM);
  // Covers the whole table: an unknown stage, a progress of "abc" and the unknown scan type
  // "Weekly" are ordinary input and leave no log line.
  EXPECT_TRUE(log.Lines().empty());
}

TEST(MapActivityEventTest, DefinitionsUpdates) {
  platform::testing::LogCapture log;
  using U = gw::AgentUpdateStatus;
  // Folds "not forwarded" into -1, so a dropped event and a mapped status can be checked by the
  // same kind of expectation.
  auto status = [&](Event e) -> int {
    auto got = MapActivityEvent(e, log.logger);
    if (!got) return -1;
    EXPECT_EQ(got->message.agentupdatestatus().updatetype(), U::DEFINITIONS);
    return got->message.agentupdatestatus().updatestatus();
  };
  EXPECT_EQ(status(Ev(kDefs, services::ActivityEvent_Action_Started)), U::IN_PROGRESS);
  EXPECT_EQ(status(Ev(kDefs, services::ActivityEvent_Action_Completed)), U::COMPLETED);
  // The action is Completed, as in the line before; the outcome alone turns the status into
  // FAILED. The empty source id does no harm, because a definitions update needs no scan type.
  EXPECT_EQ(status(Ev(kDefs, services::ActivityEvent_Action_Completed, kSched, "", {}, services::ActivityEvent_Outcome_Failed)),
            U::FAILED);
  EXPECT_EQ(status(Ev(kDefs, services::ActivityEvent_Action_Check)), -1);
  // Application updates are not forwarded.
  EXPECT_EQ(status(Ev(services::ActivityEvent_ObserverKind_UpdateOp, services::ActivityEvent_Action_Started)), -1);
}

TEST(MapActivityEventTest, QuarantineChanges) {
  platform::testing::LogCapture log;
  auto restore = Ev(kQuar, services::ActivityEvent_Action_Changed, kItem, "q-7", {{"rem_act", "Restore"}});
  auto got = MapActivityEvent(restore, log.logger);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message.quarantinestatus().quarantineuuid(), "q-7");
  EXPECT_EQ(got->message.quarantinestatus().action(), gw::QuarantineAction_Action_RESTORE);
  EXPECT_TRUE(got->message.quarantinestatus().outcome());

  // Two things at once: an action name the mapping does not know is reported as DELETE instead of
  // being dropped, and a failed outcome becomes false in the message.
  auto failed_unknown = Ev(kQuar, services::ActivityEvent_Action_Changed, kItem, "q-7", {{"rem_act", "Shred"}},
                             services::ActivityEvent_Outcome_Failed);
  got = MapActivityEvent(failed_unknown, log.logger);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->message.quarantinestatus().action(), gw::QuarantineAction_Action_DELETE);
  EXPECT_FALSE(got->message.quarantinestatus().outcome());

  // Dropped without a word.
  EXPECT_FALSE(MapActivityEvent(Ev(kQuar, services::ActivityEvent_Action_Changed, kItem, "q-7", {{"rem_act", "Restore"}},
                                     services::ActivityEvent_Outcome_Succeeded, services::ActivityEvent_Completion_Prompt),
                                log.logger));
  // This call and the next two each spoil one thing the mapping needs: the entry id, the rem_act
  // value, and the Item source kind.
  EXPECT_FALSE(MapActivityEvent(Ev(kQuar, services::ActivityEvent_Action_Changed, kItem, "", {{"rem_act", "Restore"}}), log.logger));
  EXPECT_FALSE(MapActivityEvent(Ev(kQuar, services::ActivityEvent_Action_Changed, kItem, "q-7"), log.logger));
  EXPECT_FALSE(MapActivityEvent(Ev(kQuar, services::ActivityEvent_Action_Changed, kSched, "q-7", {{"rem_act", "Restore"}}), log.logger));
  // A copy of the event that was forwarded above, so the missing observer is the only possible
  // reason for the drop.
  Event no_observer = restore;
  no_observer.clear_observer();
  EXPECT_FALSE(MapActivityEvent(no_observer, log.logger));
  // Has to stand before the Blocked case, which does log. It also shows that the unknown action
  // "Shred" was mapped without a warning.
  EXPECT_TRUE(log.Lines().empty());

  // An outcome that is neither success nor failure: a warning, nothing sent.
  EXPECT_FALSE(MapActivityEvent(Ev(kQuar, services::ActivityEvent_Action_Changed, kItem, "q-7", {{"rem_act", "Delete"}},
                                     services::ActivityEvent_Outcome_Blocked),
                                log.logger));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["msg"], "unknown quarantine outcome");
  // The field called "action" holds the name of the outcome here, not the "Delete" of the event.
  EXPECT_EQ(lines[0]["action"], "Blocked");
}

struct MonitorTest : testing::UploadFixture, ::testing::Test {
  // Submit takes a shared pointer to a const event, so each call publishes a copy of its own. A
  // failed ASSERT leaves only this helper; the calling test runs on.
  void Publish(const Event& e) {
    ASSERT_TRUE(core.Activity()->Submit(std::make_shared<const Event>(e)));
  }
};

// An identity with an empty agent id counts as unregistered. Two scan events are published in that
// state and must vanish; after the id is set, a third must arrive. The difficulty is to change the
// identity only after the monitor has judged the first two, which the marker event settles.
TEST_F(MonitorTest, ForwardsOnlyWhileRegistered) {
  (void)state->SetAgentIdentity(AgentIdentity{"tenant-1", "site-1", ""});
  ActivityMonitor m(core, *client, *state, log.logger);
  m.Start();
  Publish(Ev(kSch, services::ActivityEvent_Action_Started));
  Publish(Ev(kSch, services::ActivityEvent_Action_Paused));
  // Listeners are served in turn, the monitor first: once a later listener
  // has the marker, the monitor has taken (and judged) everything before it.
  base::Channel<services::ActivityEventPtr> other;
  core.Activity()->Register(&other);
  // The marker is of a kind the monitor does not forward, so it cannot disturb the count of
  // gateway events.
  Publish(Ev(services::ActivityEvent_ObserverKind_AP, services::ActivityEvent_Action_Access));
  // The scan events may still be on their way when `other` registers, so the loop reads past
  // whatever comes before the marker.
  for (;;) {
    auto e = other.Receive();
    ASSERT_TRUE(e);
    if ((*e)->observer().kind() == services::ActivityEvent_ObserverKind_AP) break;
  }
  // Must come before the next Publish: nobody reads `other` from here on, and the broadcaster
  // waits for each registered listener.
  core.Activity()->Unregister(&other);
  (void)state->SetAgentIdentity(AgentIdentity{"tenant-1", "site-1", "agent-9"});
  Publish(Ev(kSch, services::ActivityEvent_Action_Scan));
  ASSERT_TRUE(base::testing::Eventually([&] { return gateway.Events().size() == 1; }));
  // Close joins both threads, so after it no late message can change the count checked below.
  m.Close();
  auto events = gateway.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].scanstatus().status(), gw::ScanStatus::SCAN_COMPLETE);
  EXPECT_EQ(events[0].agentidentity().agentuuid(), "agent-9");
}

// A gateway that does not answer must not hold the broadcaster: other
// listeners keep receiving, and what the monitor cannot queue is dropped,
// counted and logged once.
TEST_F(MonitorTest, ASlowGatewayNeverHoldsTheBroadcaster) {
  // Much longer than the 5 seconds each receive below may take, so a monitor that sent from its
  // listening thread would fail the test.
  gateway.event_delay = 30s;
  // A small queue keeps the sum simple: of 20 events, one can be in flight and two can wait, which
  // leaves the 17 drops awaited below.
  ActivityMonitor m(core, *client, *state, log.logger, /*queue_capacity=*/2);
  m.Start();
  // Room for 64 events, more than the 20 published, so this listener cannot be the one that holds
  // the broadcaster.
  base::Channel<services::ActivityEventPtr> local(64);
  core.Activity()->Register(&local);
  for (int i = 0; i < 20; ++i) Publish(Ev(kDefs, services::ActivityEvent_Action_Started));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(local.ReceiveFor(5s)) << i;
  core.Activity()->Unregister(&local);
  // One in flight, two queued, the rest dropped.
  ASSERT_TRUE(base::testing::Eventually([&] { return m.Dropped() >= 17; }));
  // Once per episode: the sender may take the first event only after the
  // queue has filled once, which ends that episode and starts a second.
  const int full = Count("activity event queue full, dropping events until the gateway catches up");
  EXPECT_GE(full, 1);
  EXPECT_LE(full, 2);
  // Once the gateway answers, whatever was queued must arrive: with 17 drops, 20 - 17 = 3 events.
  gateway.Release();
  ASSERT_TRUE(base::testing::Eventually([&] { return gateway.Events().size() == 20 - m.Dropped(); }));
  // Sent only after the wait above has seen the queued events arrive, so this one finds room in
  // the queue and is not dropped.
  Publish(Ev(kDefs, services::ActivityEvent_Action_Completed));
  // Each episode ends with one such line: a first episode ends within the
  // burst, the last one with this event.
  ASSERT_TRUE(base::testing::Eventually([&] { return Count("activity events forwarded again") == full; }));
  m.Close();
}

TEST_F(MonitorTest, CloseEndsASendInFlightWhenTheClientCloses) {
  gateway.event_delay = 30s;
  ActivityMonitor m(core, *client, *state, log.logger);
  m.Start();
  Publish(Ev(kDefs, services::ActivityEvent_Action_Started));
  // Waits until the call has reached the gateway. Without this, Close could run before anything
  // was in flight and the test would prove nothing.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard<std::mutex> l(gateway.mu);
    return gateway.event_calls == 1;
  }));
  auto start = std::chrono::steady_clock::now();
  // Closing the client first fails the call in flight, so the sending thread is free when the
  // monitor joins it.
  client->Close();
  m.Close();
  // The limit lies well under the 30 second delay, so waiting for the gateway's answer would
  // exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // The monitor must also have left the broadcaster, or later events would be delivered to a
  // channel that is gone.
  EXPECT_EQ(core.Activity()->Listeners(), 0u);
}

// Without Start there is no registration to undo and no thread to join. The second call checks
// that closing twice is harmless in this state too.
TEST_F(MonitorTest, CloseWithoutStartReturnsAtOnce) {
  ActivityMonitor m(core, *client, *state, log.logger);
  m.Close();
  m.Close();
  EXPECT_EQ(core.Activity()->Listeners(), 0u);
}

}  // namespace
}  // namespace tavro::cloud::upload
