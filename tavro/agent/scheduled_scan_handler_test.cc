/*
 * Checks scheduled scans within one process: requests enter through a TavroAgent, pass its
 * permission gate and end in a real scheduler that stores its tasks in a temporary directory. The
 * fixture plays the supervisor: it supplies the scheduler, counts change callbacks in changes_ and
 * hands out tracker_, which a test can edit between calls. Outcomes are checked through the
 * returned error, the listing, the stored keys and the callback count. A base::Error is true when
 * it holds an error, so EXPECT_FALSE on a call means that it succeeded.
 */
#include "tavro/agent/scheduled_scan_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "base/time.h"
#include "core/log/writer.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/scheduler/scheduler.h"
#include "tavro/scheduler/test_core_services.h"
#include "tavro/scheduler/tz_for_test.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/scheduled_scan_task.h"
#include "tavro/tasks/testing_tasks.h"

namespace tavro::agent {
namespace {

using ::services::ScheduledScan;
using ::services::ScheduledScanId;
using ::services::ScheduledScanInfo;
using ListStream = services::CollectingStream<services::TavroAgent_ListScheduledScansServer>;

// The expected keys are written out in full, since tasks are stored under them: a change in the
// hash or the type names must fail here. Type 7 has no name and appears as its number, and an
// empty name still contributes a hash, 811c9dc5.
TEST(ScheduledScanKeyTest, TypeNameAndNameHash) {
  struct Case {
    ::services::ScanType type;
    std::string name;
    std::string want;
  } cases[] = {
      {::services::Quick, "", "SscanQuick811c9dc5"},
      {::services::Full, "abc", "SscanFull1a47e90b"},
      {::services::Custom, "a", "SscanCustome40c292c"},
      // No padding: a hash below 0x10000000 prints fewer than 8 digits.
      {::services::Custom, "scan36", "SscanCustome04d5"},
      {static_cast<::services::ScanType>(7), "", "Sscan7811c9dc5"},
  };
  for (const auto& c : cases) {
    ScheduledScanId id;
    id.set_type(c.type);
    id.set_name(c.name);
    EXPECT_EQ(ScheduledScanKey(id), c.want) << c.name;
  }
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("abc"), 0x1a47e90bu);
}

// The four operations through the front, over a real scheduler on a real
// file store, with the supervisor's seams counted.
class ScheduledScanHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    (void)tasks::RegisterTaskType<tasks::testing::ProbeTask>();
    scheduler::SchedulerOptions opts;
    opts.clock = &clock_;
    auto s = scheduler::Scheduler::New(&core_, log::Logger(logs_, {}), opts);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sched_ = std::move(*s);
    // The functions read the fixture's members at call time, so a test can change tracker_ after
    // the agent is built and see it in the next answer. They capture this, so the agent must not
    // outlive the fixture.
    HandlerDeps deps;
    deps.container = &core_;
    deps.logger = log::Logger(logs_, {});
    deps.scheduler = [this] { return sched_.get(); };
    deps.on_scheduled_scans_changed = [this] { ++changes_; };
    deps.scheduled_scan_info = [this] { return tracker_; };
    agent_ = std::make_unique<TavroAgent>(deps, [](const services::RequestContext& ctx) {
      // Three kinds of caller: internal ones get the local security context, "admin" may manage
      // scheduled scans, and each other identity, such as "viewer", holds ScanRun alone.
      if (ctx.Internal()) return services::AclLocalSecurityContext();
      if (ctx.Identity() == "admin") return services::SecurityContext("admin", {services::ScheduleScanManage});
      return services::SecurityContext(ctx.Identity(), {services::ScanRun});
    });
  }
  void TearDown() override {
    agent_.reset();
    if (sched_) {
      sched_->Close();
    }
  }

  // A valid, enabled scan for Monday and Friday, at 02:30 unless told otherwise, from which tests
  // alter what they need. The two days differ in letter case, and both forms must be accepted.
  static ScheduledScan Scan(::services::ScanType type, const std::string& name, int hour = 2, int minute = 30) {
    ScheduledScan s;
    s.mutable_id()->set_type(type);
    s.mutable_id()->set_name(name);
    s.mutable_schedule()->add_day("monday");
    s.mutable_schedule()->add_day("Friday");
    s.mutable_schedule()->set_hour(hour);
    s.mutable_schedule()->set_minute(minute);
    s.set_enabled(true);
    return s;
  }
  base::Error Schedule(const ScheduledScan& s, const services::RequestContext& ctx = admin_) {
    ::services::Empty e;
    return agent_->ScheduleScan(ctx, s, &e);
  }
  std::vector<ScheduledScan> List() {
    ListStream out(viewer_);
    EXPECT_FALSE(agent_->ListScheduledScans(::services::Empty(), out));
    return out.Messages();
  }
  std::vector<std::string> StoredKeys() {
    std::vector<std::string> keys;
    EXPECT_FALSE(core_.Storage()->List(storage::StoreType::kSchdlr, [&](const std::string& k, const storage::ReadValue&) {
      keys.push_back(k);
      return base::Error();
    }));
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // Matches the whole msg field in its JSON form, quotes included, so a longer message that merely
  // contains the text does not count.
  bool Logged(const std::string& msg) const { return logs_->Text().find("\"msg\":\"" + msg + "\"") != std::string::npos; }

  // Static because admin_ is a default argument of Schedule, and a default argument cannot name a
  // non-static member.
  inline static const services::RequestContext admin_{"admin"};
  inline static const services::RequestContext viewer_{"viewer"};
  // Members are built in this order and destroyed in reverse: the time zone is in place before the
  // scheduler exists, and core_ takes the path of dir_, which must outlive it.
  scheduler::testing::ScopedTz tz_{"Europe/Berlin"};
  base::testing::TempDir dir_{"schscan"};
  scheduler::testing::TestCoreServices core_{dir_.path()};
  base::FakeClock clock_{base::Time::FromUnix(1797336000, 0)};
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::unique_ptr<TavroAgent> agent_;
  int changes_ = 0;
  ScheduledScanInfo tracker_;
};

// The second registration of one type and name replaces the first: one
// task, one stored record under the derived id, holding the later form.
TEST_F(ScheduledScanHandlerTest, SchedulingTwiceKeepsOneTask) {
  ASSERT_FALSE(Schedule(Scan(::services::Full, "abc", 2, 30)));
  ASSERT_FALSE(Schedule(Scan(::services::Full, "abc", 23, 5)));
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(StoredKeys(), std::vector<std::string>{"SscanFull1a47e90b"});
  EXPECT_EQ(sched_->TasksWithTags({"schscan"}), std::vector<std::string>{"SscanFull1a47e90b"});
  const auto listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].schedule().hour(), 23);
  EXPECT_EQ(listed[0].schedule().minute(), 5);
  // Comparing the whole stored file with the sample pins the storage format, not just the fields
  // that the listing shows.
  EXPECT_EQ(base::testing::ReadFile(dir_.path() + "/schdlr/SscanFull1a47e90b.json"),
            base::testing::ReadFile(std::string(TAVRO_SOURCE_DIR) + "/tavro/agent/testdata/scheduled_scan_record.json"));
  EXPECT_TRUE(Logged("scheduling scan"));
  EXPECT_TRUE(logs_->Text().find("\"taskId\":\"SscanFull1a47e90b\"") != std::string::npos);
}

// Bad requests, in the order of the checks: nothing is registered and the
// supervisor is not told.
TEST_F(ScheduledScanHandlerTest, BadRequestsRegisterNothing) {
  // Takes the scan by value, so each case starts from an unchanged quick and differs from a valid
  // request by its own changes alone.
  auto with = [](ScheduledScan s, auto change) {
    change(s);
    return s;
  };
  const ScheduledScan quick = Scan(::services::Quick, "q");
  struct Case {
    ScheduledScan scan;
    std::string want;
  } cases[] = {
      // The hour is checked before the scan's own arguments.
      {with(quick, [](ScheduledScan& s) { s.mutable_schedule()->set_hour(24); s.add_location("/tmp"); }), "invalid hour"},
      {with(quick, [](ScheduledScan& s) { s.mutable_schedule()->set_hour(-1); }), "invalid hour"},
      {with(quick, [](ScheduledScan& s) { s.mutable_schedule()->add_day("someday"); }), "invalid day index"},
      {with(quick, [](ScheduledScan& s) { s.mutable_schedule()->set_minute(60); }), "invalid minute"},
      {with(quick, [](ScheduledScan& s) { s.mutable_schedule()->set_minute(-5); }), "invalid minute"},
      {with(quick, [](ScheduledScan& s) { s.add_location("/tmp"); }), "invalid scan arguments"},
      {with(quick, [](ScheduledScan& s) { s.clear_id(); }), "invalid scan arguments"},
      {with(quick, [](ScheduledScan& s) { s.mutable_id()->set_type(static_cast<::services::ScanType>(3)); }),
       "invalid scan arguments"},
      {with(quick, [](ScheduledScan& s) { s.mutable_id()->set_type(::services::Custom); }), "invalid scan arguments"},
      {with(quick, [](ScheduledScan& s) { s.mutable_id()->set_type(::services::Custom); s.add_location("docs"); }),
       "location is not absolute: docs"},
      {with(quick,
            [](ScheduledScan& s) {
              s.mutable_id()->set_type(::services::Custom);
              // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte, so the
              // path is absolute yet malformed.
              s.add_location(std::string("/tmp/\xc3\x28"));
            }),
       "location is not valid UTF-8"},
      {with(quick,
            [](ScheduledScan& s) {
              s.mutable_id()->set_type(::services::Custom);
              // The <= adds one location more than the limit: 4097 where 4096 are allowed.
              for (size_t i = 0; i <= kMaxScanLocations; ++i) s.add_location("/tmp");
            }),
       "too many locations (at most 4096)"},
  };
  for (const auto& c : cases) {
    base::Error err = Schedule(c.scan);
    EXPECT_EQ(err.Text(), c.want);
  }
  // Refused by the store: the id is not registered either.
  core_.flaky().fail_save_area = static_cast<int>(storage::StoreType::kSchdlr);
  // The unchanged quick passes all the checks, so this error comes from the save. It also shows
  // that the cases above failed through their changes and not through the base scan.
  EXPECT_EQ(Schedule(quick).Text(), "save refused");
  core_.flaky().fail_save_area = -1;
  EXPECT_TRUE(StoredKeys().empty());
  EXPECT_TRUE(sched_->TasksWithTags({"schscan"}).empty());
  EXPECT_EQ(changes_, 0);
  // A Custom scan's folders need not exist yet when it is scheduled.
  ScheduledScan later = Scan(::services::Custom, "later");
  later.add_location("/not/there/yet");
  EXPECT_FALSE(Schedule(later));
}

TEST_F(ScheduledScanHandlerTest, PermissionsAndRemoval) {
  const ScheduledScan full = Scan(::services::Full, "nightly");
  EXPECT_TRUE(Schedule(full, viewer_).Is(services::ErrAccessDenied()));
  EXPECT_TRUE(Logged("schedule scan denied"));
  EXPECT_TRUE(StoredKeys().empty());
  // A local context is internal and gets the local security context, which allows scheduling
  // without the admin identity.
  ASSERT_FALSE(Schedule(full, services::RequestContext::Local()));
  ASSERT_EQ(List().size(), 1u);  // listing asks for no permission
  ::services::Empty e;
  EXPECT_TRUE(agent_->RemoveScheduledScan(viewer_, full.id(), &e).Is(services::ErrAccessDenied()));
  EXPECT_EQ(List().size(), 1u);
  // The id is made of type and name: another type of the same name is
  // another scan, never scheduled; removing it succeeds and tells all the same.
  ScheduledScanId other = full.id();
  // Quick instead of Full changes the type name in the key while the name's hash stays the same,
  // so the key matches no task.
  other.set_type(::services::Quick);
  const int before = changes_;
  EXPECT_FALSE(agent_->RemoveScheduledScan(admin_, other, &e));
  EXPECT_EQ(changes_, before + 1);
  EXPECT_EQ(List().size(), 1u);
  EXPECT_FALSE(agent_->RemoveScheduledScan(admin_, full.id(), &e));
  EXPECT_TRUE(Logged("removing scheduled scan"));
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(StoredKeys().empty());
  // A store that refuses the removal: the error comes back, nobody is told.
  ASSERT_FALSE(Schedule(full));
  core_.flaky().fail_delete_area = static_cast<int>(storage::StoreType::kSchdlr);
  // Taken after the scheduling above, which raised the count itself; the refused removal must
  // leave it there.
  const int told = changes_;
  EXPECT_FALSE(agent_->RemoveScheduledScan(admin_, full.id(), &e).ok());
  EXPECT_EQ(changes_, told);
  core_.flaky().fail_delete_area = -1;
}

// Only tagged scheduled-scan tasks are listed: not run-once scans, not
// other kinds carrying the tag.
TEST_F(ScheduledScanHandlerTest, ListsOnlyTaggedScheduledScans) {
  ASSERT_FALSE(Schedule(Scan(::services::Quick, "")));
  ScheduledScan once = Scan(::services::Full, "once");
  once.clear_schedule();
  once.set_enabled(false);  // would run at once otherwise
  ASSERT_FALSE(Schedule(once));
  // Shows that the run-once scan is registered, so its absence from the list below is due to the
  // missing tag and not to a failed request.
  ASSERT_TRUE(sched_->IsRegistered("SscanFull9188b0c4"));
  // The probe carries the tag but is no ScheduledScanTask, so the handler's cast gives null and
  // the listing passes it over.
  ASSERT_FALSE(sched_->Register("probe", scheduler::NewSchedulePeriodic(std::chrono::hours(1)),
                                std::make_shared<tasks::testing::ProbeTask>(), {"schscan"}));
  const auto listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id().type(), ::services::Quick);
  // A failing stream ends the listing with its error.
  ListStream full(viewer_, 0);
  // The stream is made with a limit of 0, so the Send of the one tagged scan already fails, and
  // the listing returns that very error.
  EXPECT_EQ(agent_->ListScheduledScans(::services::Empty(), full), services::ErrStreamFull());
}

// The tracker's view, with the current scan's state taken from the scan
// manager while the manager knows the scan.
TEST_F(ScheduledScanHandlerTest, InfoTakesTheLiveStateFromTheScanManager) {
  ScheduledScanInfo info;
  tracker_.mutable_current()->set_state(ScheduledScanInfo::Running);
  // The manager has no scan of this id, so State finds nothing and the tracked Running must come
  // through.
  tracker_.mutable_current()->mutable_scan()->set_id("gone");
  tracker_.mutable_last()->set_at(1234);
  ASSERT_FALSE(agent_->GetScheduledScanInfo(viewer_, ::services::Empty(), &info));
  EXPECT_EQ(info.current().state(), ScheduledScanInfo::Running) << "unknown to the manager: as tracked";
  EXPECT_EQ(info.last().at(), 1234);
  EXPECT_TRUE(Logged("get scheduled scan info"));

  // Known to the manager and only created: Pending, whatever was tracked.
  services::Scan scan;
  ::services::ScanCreateRequest req;
  // Goes through the same agent, so the new scan lands in the manager that the info call asks. It
  // is never started and stays in its created state.
  ASSERT_FALSE(agent_->ScanCreate(services::RequestContext::Local(), req, &scan));
  tracker_.mutable_current()->mutable_scan()->set_id(scan.id());
  ASSERT_FALSE(agent_->GetScheduledScanInfo(viewer_, ::services::Empty(), &info));
  EXPECT_EQ(info.current().state(), ScheduledScanInfo::Pending);

  // Without the tracker there is nothing to answer from.
  HandlerDeps bare;
  // Built directly, without an agent: no permission gate, no scan manager, and none of the
  // optional functions set.
  ScheduledScanHandler h(bare);
  EXPECT_EQ(h.GetScheduledScanInfo(viewer_, ::services::Empty(), &info).Text(),
            "scheduled scan tracker not available");
  ::services::Empty e;
  // The request is valid, so it gets past the checks that come before the scheduler is looked up.
  EXPECT_EQ(h.ScheduleScan(admin_, Scan(::services::Quick, ""), &e).Text(), "task scheduler not available");
}

}  // namespace
}  // namespace tavro::agent
