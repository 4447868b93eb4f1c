// The tracker over the real broadcaster and a real scheduler, fed with the
// events the scheduled-scan task publishes.
#include "tavro/agent/scheduled_scan_tracker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "tavro/scheduler/schedule.h"
#include "tavro/scheduler/test_core_services.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/tasks/scheduled_scan_task.h"

namespace tavro::agent {
namespace {

using ::services::ActivityEvent;
using ::services::ScheduledScanInfo;
using base::testing::Eventually;

// Fills the fields Handle reads: the type name in the source, the scheduled scan's name in the
// observer and the running scan's id in the target. Time and completion stay unset, since the
// tracker doesn't look at them.
ActivityEvent TaskEvent(ActivityEvent::Action action, const std::string& type, const std::string& name,
                        const std::string& scan_id, ActivityEvent::Outcome outcome = ActivityEvent::Succeeded) {
  ActivityEvent e;
  e.mutable_observer()->set_kind(ActivityEvent::SchScanOp);
  e.mutable_observer()->set_id(name);
  e.set_action(action);
  e.set_outcome(outcome);
  e.mutable_source()->set_kind(ActivityEvent::ScheduleScan);
  e.mutable_source()->set_id(type);
  e.mutable_target()->set_kind(ActivityEvent::Report);
  e.mutable_target()->set_id(scan_id);
  return e;
}

// Type and name are fixed, which does no harm in tests with another scan: OnProgress matches on
// the scan id alone. An empty argument leaves its key out of the map, which is how the
// missing-value case is made.
ActivityEvent Progress(const std::string& scan_id, const std::string& stage, const std::string& progress) {
  ActivityEvent e = TaskEvent(ActivityEvent::Changed, "Quick", "daily", scan_id);
  if (!stage.empty()) (*e.mutable_data())["scanStage"] = stage;
  if (!progress.empty()) (*e.mutable_data())["scanProgress"] = progress;
  return e;
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    // Scheduler and tracker share one fake clock, so the times they produce can be compared
    // exactly with clock_.Now().
    auto s = scheduler::Scheduler::New(&core_, log::Logger(), {.clock = &clock_});
    ASSERT_TRUE(s.ok());
    sched_ = std::move(*s);
    tracker_ = std::make_unique<ScheduledScanTracker>(sched_.get(), core_.Activity(), log::Logger(), &clock_);
  }
  void TearDown() override {
    // The tracker goes first, because it holds plain pointers to the scheduler and the
    // broadcaster, and both must outlive its Close.
    tracker_->Close();
    sched_->Close();
  }

  // Publishes as the task does; the broadcaster returns once the value is
  // queued, so wait until the tracker shows `pred`.
  void Send(const ActivityEvent& e) {
    core_.Activity()->Submit(std::make_shared<const ActivityEvent>(e));
  }
  // Takes a fresh GetInfo copy for each try, since events are handled on the loop thread some time
  // after Send returns.
  template <typename Pred>
  bool Shows(Pred pred) {
    return Eventually([&] { return pred(tracker_->GetInfo()); });
  }

  // The order matters: core_ is built from dir_'s path, and the tracker, declared last, is
  // destroyed before what it points to.
  base::testing::TempDir dir_;
  scheduler::testing::TestCoreServices core_{dir_.path()};
  base::FakeClock clock_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<ScheduledScanTracker> tracker_;
};

TEST_F(TrackerTest, ScheduledScanPassesThroughCurrentIntoLast) {
  tracker_->Start();
  Send(TaskEvent(ActivityEvent::Started, "Quick", "daily", "scan-1"));
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.has_current(); }));
  ScheduledScanInfo info = tracker_->GetInfo();
  EXPECT_EQ(info.current().id().type(), services::Quick);
  EXPECT_EQ(info.current().id().name(), "daily");
  EXPECT_EQ(info.current().state(), ScheduledScanInfo::Running);
  EXPECT_EQ(info.current().scan().id(), "scan-1");
  // Exact equality holds because the test doesn't advance the fake clock.
  EXPECT_EQ(info.current().at(), clock_.Now().Unix());

  Send(Progress("scan-1", "System", "40"));
  // Stage and progress are written under one lock, so once 40 shows, the stage can be checked
  // without another wait.
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.current().status().progress() == 40; }));
  EXPECT_EQ(tracker_->GetInfo().current().status().stage(), ScheduledScanInfo::System);

  // The outcome defaults to Succeeded, which is what lets the stop move the instance into last.
  Send(TaskEvent(ActivityEvent::Scan, "Quick", "daily", "scan-1"));
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return !i.has_current() && i.has_last(); }));
  info = tracker_->GetInfo();
  EXPECT_EQ(info.last().state(), ScheduledScanInfo::Complete);
  EXPECT_FALSE(info.last().has_status());
  EXPECT_EQ(info.last().scan().id(), "scan-1");
}

TEST_F(TrackerTest, OnlyASucceededScanBecomesLast) {
  tracker_->Start();
  Send(TaskEvent(ActivityEvent::Started, "Full", "weekly", "ok"));
  Send(TaskEvent(ActivityEvent::Scan, "Full", "weekly", "ok"));
  // With no last record, last() gives a default message whose id is empty, so this waits until
  // "ok" has really arrived there.
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.last().scan().id() == "ok"; }));
  for (auto outcome : {ActivityEvent::ThreatDetected, ActivityEvent::Failed, ActivityEvent::Canceled}) {
    SCOPED_TRACE(outcome);
    Send(TaskEvent(ActivityEvent::Started, "Full", "weekly", "bad"));
    ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.current().scan().id() == "bad"; }));
    // The stop carries an id other than "bad" and still ends the current instance, since
    // OnScanStop is given only the outcome.
    Send(TaskEvent(ActivityEvent::Scan, "Full", "weekly", "other-id", outcome));
    ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return !i.has_current(); }));
    // "ok" stays from before the loop: an end with any of these three outcomes clears current and
    // leaves last as it was.
    EXPECT_EQ(tracker_->GetInfo().last().scan().id(), "ok");
  }
}

TEST_F(TrackerTest, ProgressValues) {
  // The cases run in order on one scan. The second follows 75 and Filesystem, so seeing
  // Initializing and 0 shows that missing keys reset both fields. The last has a valid stage
  // beside a number that overflows, so the stage is kept while progress falls to 0.
  struct Case {
    std::string stage, progress;
    ScheduledScanInfo::Stage want_stage;
    int want_progress;
  } cases[] = {
      {"Filesystem", "75", ScheduledScanInfo::Filesystem, 75},
      {"", "", ScheduledScanInfo::Initializing, 0},
      {"Sideways", "12x", ScheduledScanInfo::Initializing, 0},
      {"System", "99999999999999", ScheduledScanInfo::System, 0},
  };
  tracker_->Start();
  Send(TaskEvent(ActivityEvent::Started, "Custom", "docs", "s"));
  // Progress is dropped while nothing is current, so the start must have been handled before the
  // cases are sent.
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.has_current(); }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage + "/" + c.progress);
    Send(Progress("s", c.stage, c.progress));
    ASSERT_TRUE(Shows([&](const ScheduledScanInfo& i) {
      return i.current().status().progress() == c.want_progress && i.current().status().stage() == c.want_stage;
    }));
  }
  // Progress of another scan is ignored.
  Send(Progress("not-current", "Filesystem", "5"));
  // Sent after the stray event, so once 6 shows, the loop has gone past that one.
  Send(Progress("s", "System", "6"));
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.current().status().progress() == 6; }));
}

TEST_F(TrackerTest, EventsOfOtherKindsAreIgnored) {
  tracker_->Start();
  ActivityEvent wrong_observer = TaskEvent(ActivityEvent::Started, "Quick", "x", "a");
  // Each of the three events fails a different check in Handle: the observer kind, the type name,
  // and the presence of a source.
  wrong_observer.mutable_observer()->set_kind(ActivityEvent::ScanOp);
  ActivityEvent unknown_type = TaskEvent(ActivityEvent::Started, "Nightly", "x", "b");
  ActivityEvent no_source = TaskEvent(ActivityEvent::Started, "Quick", "x", "c");
  no_source.clear_source();
  for (const auto& e : {wrong_observer, unknown_type, no_source}) Send(e);
  // Ignored events leave nothing to wait for, so a valid start is sent behind them. Had one of
  // them been accepted, it would have been current by now, and this start would have pushed it
  // into last; an empty last therefore proves that all three were dropped.
  Send(TaskEvent(ActivityEvent::Started, "Quick", "x", "marker"));
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.current().scan().id() == "marker"; }));
  EXPECT_FALSE(tracker_->GetInfo().has_last());
}

// A listener that keeps what it receives.
class Collector {
 public:
  // Registers before the constructor returns, so whatever is published afterwards reaches this
  // listener. The broadcaster is not owned and must outlive the collector.
  explicit Collector(services::ActivityBroadcaster* b) : b_(b) {
    b_->Register(&ch_);
    t_ = std::thread([this] {
      while (auto v = ch_.Receive(&done_)) {
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back(**v);
      }
    });
  }
  // The thread is stopped and joined before the listener is removed, the same order the tracker's
  // Close uses. Joining also has to come before the members the thread uses are destroyed.
  ~Collector() {
    done_.Cancel();
    t_.join();
    b_->Unregister(&ch_);
  }
  // Returns a copy taken under the mutex, so a test can walk it while the thread goes on
  // appending.
  std::vector<ActivityEvent> Got() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  services::ActivityBroadcaster* b_;
  base::Channel<services::ActivityEventPtr> ch_;
  base::Context done_;
  std::mutex mu_;
  std::vector<ActivityEvent> got_;
  std::thread t_;
};

TEST_F(TrackerTest, StartPublishesTheScheduleChangeWithoutBlockingItsLoop) {
  // Created before Start, or the event published at startup could be missed.
  Collector c(core_.Activity());
  tracker_->Start();
  ASSERT_TRUE(Eventually([&] { return !c.Got().empty(); }));
  // Nothing else has been sent yet, so the first event collected is the tracker's own.
  const ActivityEvent e = c.Got()[0];
  EXPECT_EQ(e.observer().kind(), ActivityEvent::SchScanOp);
  EXPECT_EQ(e.action(), ActivityEvent::Changed);
  EXPECT_EQ(e.completion(), ActivityEvent::Notify);
  EXPECT_EQ(e.target().kind(), ActivityEvent::Schedule);
  // The missing source is what makes the tracker's own Handle drop this event.
  EXPECT_FALSE(e.has_source());
  // The loop still takes events: a Canceled end publishes again from it.
  Send(TaskEvent(ActivityEvent::Started, "Quick", "d", "s"));
  Send(TaskEvent(ActivityEvent::Scan, "Quick", "d", "s", ActivityEvent::Canceled));
  // Expects one change from Start and one from the canceled end. The first was already received
  // above, so the publisher can't merge the two into one.
  ASSERT_TRUE(Eventually([&] {
    int changes = 0;
    // The target kind is tested too, because progress events also use the Changed action.
    for (const auto& g : c.Got()) changes += g.action() == ActivityEvent::Changed && g.target().kind() == ActivityEvent::Schedule;
    return changes == 2;
  }));
}

TEST_F(TrackerTest, PauseAndResumeEventsForTheCurrentScan) {
  Collector c(core_.Activity());
  tracker_->Start();
  Send(TaskEvent(ActivityEvent::Started, "Full", "weekly", "live"));
  // OnStateChanged returns without publishing while there is no current scan, so the start has to
  // be handled first.
  ASSERT_TRUE(Shows([](const ScheduledScanInfo& i) { return i.has_current(); }));
  tracker_->OnStateChanged("other", 2);  // not the current scan
  tracker_->OnStateChanged("live", 3);   // no such state
  // These calls publish on the test's own thread, one after the other, so Paused is expected ahead
  // of Resumed.
  tracker_->OnStateChanged("live", 2);
  tracker_->OnStateChanged("live", 1);
  // The collector also holds the start event and the schedule change, so these are filtered out
  // before counting.
  auto pauses = [&] {
    std::vector<ActivityEvent> out;
    for (const auto& g : c.Got()) {
      if (g.action() == ActivityEvent::Paused || g.action() == ActivityEvent::Resumed) out.push_back(g);
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return pauses().size() == 2; }));
  const auto got = pauses();
  EXPECT_EQ(got[0].action(), ActivityEvent::Paused);
  EXPECT_EQ(got[1].action(), ActivityEvent::Resumed);
  EXPECT_EQ(got[0].observer().id(), "live");
  EXPECT_EQ(got[0].source().kind(), ActivityEvent::ScheduleScan);
  // The type name is taken from the current record, as the call itself passes only an id and a
  // state.
  EXPECT_EQ(got[0].source().id(), "Full");
  EXPECT_EQ(got[0].target().kind(), ActivityEvent::Report);
  EXPECT_EQ(got[0].target().id(), "live");
  // The tracker keeps the scan Running.
  EXPECT_EQ(tracker_->GetInfo().current().state(), ScheduledScanInfo::Running);
}

TEST_F(TrackerTest, NextComesFromTheScheduler) {
  // Nothing scheduled: no next, and a schedule change before Start still
  // computes it.
  tracker_->OnScanChanged();
  EXPECT_FALSE(tracker_->GetInfo().has_next());

  ::services::ScheduledScan scan;
  scan.mutable_id()->set_type(services::Full);
  scan.mutable_id()->set_name("nightly");
  scan.set_enabled(true);
  scan.mutable_schedule()->set_hour(3);
  scan.mutable_schedule()->set_minute(30);
  auto task = tasks::NewScheduledScanTask(scan);
  ASSERT_TRUE(task.ok()) << task.error().Text();
  auto sched = scheduler::ScheduledScanSchedule(&scan.schedule());
  ASSERT_TRUE(sched.ok()) << sched.error().Text();
  // Register's result is false when there is no error.
  ASSERT_FALSE(sched_->Register("nightly", *sched, std::move(*task)));
  // The tracker was never started, so nothing but this call can pick up the new schedule. It
  // recomputes on the calling thread, and the result can be read at once without polling.
  tracker_->OnScanChanged();
  const ScheduledScanInfo info = tracker_->GetInfo();
  ASSERT_TRUE(info.has_next());
  EXPECT_EQ(info.next().id().name(), "nightly");
  EXPECT_EQ(info.next().id().type(), services::Full);
  EXPECT_EQ(info.next().state(), ScheduledScanInfo::Pending);
  EXPECT_GT(info.next().at(), clock_.Now().Unix());
  // A loose upper bound of eight days, 691200 seconds, that doesn't tie the test to the exact time
  // the scheduler picks.
  EXPECT_LE(info.next().at(), clock_.Now().Unix() + 8 * 24 * 3600);
}

TEST_F(TrackerTest, CloseBeforeStartAndTwice) {
  // Closing first marks the tracker closed although no thread exists to join; the second call
  // returns early, and so does the one in TearDown.
  tracker_->Close();
  tracker_->Close();
  tracker_->Start();  // after Close: nothing starts
  // No listener shows that Start returned before it reached Register.
  EXPECT_EQ(core_.Activity()->Listeners(), 0u);
}

}  // namespace
}  // namespace tavro::agent
