#include "tavro/agent/scan_manager.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/agent/scan_handler.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/scheduler/scheduler.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/storage.h"

namespace tavro::agent {
namespace {

using ::services::ScanEvent;
using StartStream = services::CollectingStream<services::TavroAgent_ScanStartServer>;
using ResumeStream = services::CollectingStream<services::TavroAgent_ScanResumeServer>;

TEST(ScanIdTest, CountsDownFromTheLargestSignedValue) {
  EXPECT_EQ(FormatScanId(1), "7ffffffffffffffe");
  EXPECT_EQ(FormatScanId(0x7ffffffffffffffeULL), "1");
  const std::string a = NextScanId(), b = NextScanId();
  ASSERT_EQ(a.size(), b.size());
  EXPECT_LT(b, a);
}

// After the clock stepped back, a new report still sorts before the newest
// stored one; ids of another form are walked over.
TEST(ScanIdTest, NewIdsSortBeforeTheNewestStoredReport) {
  const uint64_t ahead_counter =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                                .count());
  services::FakeScanHistory history;
  for (const std::string& id : {std::string("0bad"), FormatScanId(ahead_counter), FormatScanId(ahead_counter - 5)}) {
    services::ScanRecord r;
    r.id = id;
    ASSERT_FALSE(history.Save(r));
  }
  const std::string ahead = FormatScanId(ahead_counter);
  EXPECT_GT(NextScanId(), ahead);  // the clock alone is a day behind
  SeedScanIds(&history);
  EXPECT_EQ(NextScanId(), FormatScanId(ahead_counter + 1));
  SeedScanIds(nullptr);
  SeedScanIds(&history);  // never lowers
  EXPECT_EQ(NextScanId(), FormatScanId(ahead_counter + 2));
}

// A real scan plugin on the stand-in engine, a folder to scan, and a
// container holding them with a history that keeps what is saved.
class ScanManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    log::Environment env;
    env.stderr_writer = logs_;
    auto svc = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 0, "", 0, 0, 0}}, env);
    ASSERT_TRUE(svc.ok());
    log_ = std::make_unique<log::Service>(std::move(*svc));
    auto st = storage::NewStorage(*log_, storage::Config{"fs", home_.Mkdir("store")});
    ASSERT_TRUE(st.ok()) << st.error().Text();
    store_ = std::move(*st);
    scan::Config c;
    c.on_demand_pool_size = 1;
    c.on_access_pool_size = 1;
    c.max_file_size = int64_t{1} << 30;
    c.sdk.lib = qxscan::qxtest::LibPath();
    c.sdk.client_id = qxscan::qxtest::kClientId;
    services::ScanPluginFactories f;
    f.cache_clock = &cache_clock_;
    auto p = services::ScanPluginImpl::New(c, ap::Config(), nullptr, *log_, store_.get(), std::move(f));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(*p);
    ASSERT_TRUE(plugin_->SwitchDb(qxscan::qxtest::SampleDefs()).ok());
    core_.scan = plugin_.get();
    core_.scan_history = &history_;
    core_.acl = &acl_;
    folder_ = home_.Mkdir("tree");
    eicar_ = home_.Write("tree/eicar.com", qxscan::qxtest::Eicar());
    for (int i = 0; i < kClean; ++i) home_.Write("tree/clean" + std::to_string(i) + ".txt", "nothing here " + std::to_string(i));
    auto lg = log_->ServiceLogger("agent");
    ASSERT_TRUE(lg.ok());
    logger_ = *lg;
    handler_ = std::make_unique<ScanHandler>(HandlerDeps{&core_, logger_});
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : logs_->Lines()) std::cerr << l << "\n";
    }
    handler_.reset();
    if (plugin_) plugin_->Close();
    if (store_) store_->Close();
  }

  ::services::ScanCreateRequest Custom(std::vector<std::string> locations) {
    ::services::ScanCreateRequest r;
    r.set_type(::services::Custom);
    for (auto& l : locations) r.add_location(l);
    return r;
  }
  std::string Create(const ::services::ScanCreateRequest& r,
                     const services::RequestContext& ctx = services::RequestContext::Local()) {
    ::services::Scan s;
    base::Error err = handler_->ScanCreate(ctx, r, &s);
    EXPECT_TRUE(err.ok()) << err.Text();
    return s.id();
  }
  ::services::Scan ScanOf(const std::string& id) {
    ::services::Scan s;
    s.set_id(id);
    return s;
  }
  size_t LogCount(const std::string& text) {
    size_t n = 0;
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  static constexpr int kClean = 5;
  base::testing::TempDir home_{"scanmanager"};
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<log::Service> log_;
  std::unique_ptr<storage::Storage> store_;
  base::FakeClock cache_clock_{base::Time::FromUnix(::time(nullptr) + 60, 0)};
  std::unique_ptr<services::ScanPluginImpl> plugin_;
  services::FakeScanHistory history_;
  services::FakeAclService acl_;
  services::testing::FakeCoreServices core_;
  log::Logger logger_;
  std::string folder_, eicar_;
  std::unique_ptr<ScanHandler> handler_;
};

TEST_F(ScanManagerTest, CustomScanStreamsEventsAndSavesItsReport) {
  const std::string id = Create(Custom({folder_}));
  StartStream stream(services::RequestContext::Local());
  base::Error err = handler_->ScanStart(ScanOf(id), stream);
  ASSERT_TRUE(err.ok()) << err.Text();
  const auto events = stream.Messages();
  ASSERT_FALSE(events.empty());
  size_t threats = 0;
  for (const auto& e : events) threats += !e.threat().empty();
  EXPECT_EQ(threats, 1u);
  auto rec = history_.Get(id);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ((*rec)->threats.size(), 1u);
  EXPECT_EQ((*rec)->stats[::services::File], kClean + 1);
  EXPECT_EQ(handler_->Manager().LiveScans(), 0u);
  EXPECT_EQ(LogCount("scan complete"), 1u);
  // Started twice: the scan is gone, so it is not found.
  StartStream again(services::RequestContext::Local());
  EXPECT_EQ(handler_->ScanStart(ScanOf(id), again).Text(), "scan not found");
}

TEST_F(ScanManagerTest, CreateRefusesBadRequests) {
  ScanManager& m = handler_->Manager();
  EXPECT_EQ(m.Create(nullptr, ::services::Skip).error().Text(), "invalid request");
  struct Case {
    ::services::ScanType type;
    std::vector<std::string> locations;
    std::string want;  // empty: created
  } cases[] = {
      {::services::Quick, {"/"}, "scan type does not take locations"},
      {::services::Full, {"/"}, "scan type does not take locations"},
      {::services::Custom, {}, "no locations"},
      {::services::Custom, {"relative/path"}, "location is not absolute: relative/path"},
      {::services::Custom, {"/no/such/place/at/all"}, "location not found: /no/such/place/at/all"},
      {::services::Custom, {std::string("/tmp/\xff\xfe")}, "location is not valid UTF-8"},
      {::services::Custom, std::vector<std::string>(kMaxScanLocations + 1, "/"), "too many locations (at most 4096)"},
      {static_cast<::services::ScanType>(7), {}, "invalid scan type"},
      {static_cast<::services::ScanType>(-1), {}, "invalid scan type"},
      {::services::Quick, {}, ""},
      {::services::Custom, {"/"}, ""},
  };
  for (const auto& c : cases) {
    ::services::ScanCreateRequest r;
    r.set_type(c.type);
    for (const auto& l : c.locations) r.add_location(l);
    auto id = m.Create(&r, ::services::Skip);
    if (c.want.empty()) {
      EXPECT_TRUE(id.ok()) << c.type;
    } else {
      ASSERT_FALSE(id.ok()) << c.want;
      EXPECT_EQ(id.error().Text(), c.want);
    }
  }
}

TEST_F(ScanManagerTest, PauseResumeStopErrorTable) {
  const std::string created = Create(Custom({folder_}));
  const services::RequestContext ctx = services::RequestContext::Local();
  ::services::Empty empty;
  // Pause of a created scan, resume of a created scan, all on unknown ids.
  EXPECT_EQ(handler_->ScanPause(ctx, ScanOf(created), &empty).Text(), "scan not running");
  {
    ResumeStream s(ctx);
    EXPECT_EQ(handler_->ScanResume(ScanOf(created), s).Text(), "scan not paused");
  }
  EXPECT_EQ(handler_->ScanPause(ctx, ScanOf("nope"), &empty).Text(), "scan not found");
  {
    ResumeStream s(ctx);
    EXPECT_EQ(handler_->ScanResume(ScanOf("nope"), s).Text(), "scan not found");
  }
  {
    StartStream s(ctx);
    EXPECT_EQ(handler_->ScanStart(ScanOf("nope"), s).Text(), "scan not found");
  }
  EXPECT_TRUE(handler_->ScanStop(ctx, ScanOf("nope"), &empty).ok());
  EXPECT_GE(LogCount("scan stop"), 1u);
  // Stop of a created scan removes it.
  EXPECT_TRUE(handler_->ScanStop(ctx, ScanOf(created), &empty).ok());
  EXPECT_EQ(handler_->Manager().State(created).second, false);

  // A running scan: started a second time, resumed while running; the
  // stream is held by a slow caller so the scan is surely running.
  const std::string id = Create(Custom({folder_}));
  std::atomic<bool> release{false};
  std::atomic<int> sent{0};
  services::FuncStream<services::TavroAgent_ScanStartServer> slow(ctx, [&](const ScanEvent&) {
    ++sent;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Error();
  });
  std::thread runner([&] { EXPECT_TRUE(handler_->ScanStart(ScanOf(id), slow).ok()); });
  while (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    StartStream s(ctx);
    EXPECT_EQ(handler_->ScanStart(ScanOf(id), s).Text(), "scan already started");
    ResumeStream r(ctx);
    EXPECT_EQ(handler_->ScanResume(ScanOf(id), r).Text(), "scan not paused");
  }
  // A foreground pause ends the first stream with success and saves nothing.
  EXPECT_TRUE(handler_->ScanPause(ctx, ScanOf(id), &empty).ok());
  EXPECT_EQ(handler_->ScanPause(ctx, ScanOf(id), &empty).Text(), "scan not running");
  release = true;
  runner.join();
  EXPECT_FALSE(history_.Get(id).ok());
  EXPECT_EQ(handler_->Manager().State(id).first, ScanState::kSuspended);
  // The resume's stream gets the rest and the report is saved once.
  ResumeStream rest(ctx);
  base::Error err = handler_->ScanResume(ScanOf(id), rest);
  EXPECT_TRUE(err.ok()) << err.Text();
  auto rec = history_.Get(id);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ((*rec)->stats[::services::File], kClean + 1);
  EXPECT_EQ(handler_->Manager().LiveScans(), 0u);
}

// The caller goes away mid-stream: its send fails, the scan is stopped, not
// saved, and nothing is left live or blocked.
TEST_F(ScanManagerTest, DisconnectMidScanLeavesNoLiveScan) {
  for (int i = 0; i < 30; ++i) home_.Write("tree/more" + std::to_string(i) + ".txt", "x");
  const std::string id = Create(Custom({folder_}));
  base::Context done = base::Context::WithCancel(base::Context());
  services::RequestContext ctx("client", done);
  int n = 0;
  services::FuncStream<services::TavroAgent_ScanStartServer> stream(ctx, [&](const ScanEvent&) {
    if (++n == 2) done.Cancel();
    return done.Cancelled() ? base::Error::New("stream closed") : base::Error();
  });
  base::Error err = handler_->ScanStart(ScanOf(id), stream);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(handler_->Manager().LiveScans(), 0u);
  EXPECT_FALSE(history_.Get(id).ok());
  EXPECT_EQ(LogCount("scan failed"), 1u);
  // The plugin is free for the next scan.
  const std::string next = Create(Custom({folder_}));
  StartStream s(services::RequestContext::Local());
  EXPECT_TRUE(handler_->ScanStart(ScanOf(next), s).ok());
  EXPECT_TRUE(history_.Get(next).ok());
}

// A network caller cannot mark its scan as the scheduler's.
TEST_F(ScanManagerTest, NetworkCallersCannotSetSchedulerMeta) {
  auto r = Custom({folder_});
  (*r.mutable_meta())["scheduled-scan"] = "true";
  (*r.mutable_meta())["scanId"] = "x";
  (*r.mutable_meta())["other"] = "kept";
  const std::string net = Create(r, services::RequestContext("client"));
  EXPECT_FALSE(handler_->Manager().IsScheduledScan(net));
  EXPECT_FALSE(handler_->IsScheduledScan(ScanOf(net)));
  const std::string local = Create(r);
  EXPECT_TRUE(handler_->Manager().IsScheduledScan(local));
  // Only "true" marks the scan scheduled for permissions and remediation.
  (*r.mutable_meta())["scheduled-scan"] = "yes";
  EXPECT_FALSE(handler_->Manager().IsScheduledScan(Create(r)));
  StartStream s(services::RequestContext::Local());
  ASSERT_TRUE(handler_->ScanStart(ScanOf(net), s).ok());
  auto rec = history_.Get(net);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)->meta.count("scheduled-scan"), 0u);
  EXPECT_EQ((*rec)->meta.count("scanId"), 0u);
  EXPECT_EQ((*rec)->meta["other"], "kept");
}

// A scheduled scan's loop waits while paused and ends without a report
// when stopped.
TEST_F(ScanManagerTest, ScheduledScanWaitsWhilePausedAndStopEndsIt) {
  auto r = Custom({folder_});
  (*r.mutable_meta())["scheduled-scan"] = "true";
  const std::string id = Create(r);
  const services::RequestContext ctx = services::RequestContext::Local();
  std::atomic<bool> release{false};
  std::atomic<int> sent{0};
  services::FuncStream<services::TavroAgent_ScanStartServer> slow(ctx, [&](const ScanEvent&) {
    ++sent;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Error();
  });
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    EXPECT_TRUE(handler_->ScanStart(ScanOf(id), slow).ok());
    ended = true;
  });
  while (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::services::Empty empty;
  ASSERT_TRUE(handler_->ScanPause(ctx, ScanOf(id), &empty).ok());
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended);
  // A scheduled resume returns at once with nothing sent.
  ResumeStream rs(ctx);
  EXPECT_TRUE(handler_->ScanResume(ScanOf(id), rs).ok());
  EXPECT_TRUE(rs.Messages().empty());
  ASSERT_TRUE(handler_->ScanPause(ctx, ScanOf(id), &empty).ok() ||
              handler_->Manager().State(id).second == false);
  EXPECT_TRUE(handler_->ScanStop(ctx, ScanOf(id), &empty).ok());
  runner.join();
  EXPECT_EQ(handler_->Manager().LiveScans(), 0u);
}

// Pause racing the end of a scan, scheduled or foreground, with the pause
// falling at varying points up to and past the end. Nothing may wait for a
// loop while holding the manager's lock, and no report may be lost: a
// scheduled scan always completes in its one loop; a foreground scan paused
// at its end completes in the loop of its resume. Run under ThreadSanitizer.
TEST_F(ScanManagerTest, PauseRacingTheEndOfAScan) {
  const services::RequestContext ctx = services::RequestContext::Local();
  ScanManager& m = handler_->Manager();
  // How long one such scan runs, so the pauses can be spread around its end.
  std::chrono::nanoseconds run = std::chrono::seconds(1);
  for (int i = 0; i < 5; ++i) {
    const std::string id = Create(Custom({eicar_}));
    StartStream s(ctx);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(handler_->ScanStart(ScanOf(id), s).ok());
    run = std::min<std::chrono::nanoseconds>(run, std::chrono::steady_clock::now() - t0);
  }
  for (int i = 0; i < 100; ++i) {
    const bool scheduled = i % 2 == 0;
    auto r = Custom({eicar_});
    if (scheduled) (*r.mutable_meta())["scheduled-scan"] = "true";
    const std::string id = Create(r);
    StartStream s(ctx);
    base::Error loop_err;
    std::thread runner([&] { loop_err = handler_->ScanStart(ScanOf(id), s); });
    while (m.State(id).second && m.State(id).first != ScanState::kRunning) std::this_thread::yield();
    // From the start of the run to past its end.
    std::this_thread::sleep_for(run * (i / 2) * 3 / 100);
    ::services::Empty empty;
    const bool paused = handler_->ScanPause(ctx, ScanOf(id), &empty).ok();
    if (scheduled) {
      // Waiting (paused before its end) or completing (paused at its end):
      // a resume lets the first go on and is harmless to the second.
      if (paused) {
        ResumeStream rs(ctx);
        base::Error err = handler_->ScanResume(ScanOf(id), rs);
        EXPECT_TRUE(err.ok() || err.Is(ErrScanNotFound())) << err.Text();
        EXPECT_TRUE(rs.Messages().empty());
      }
      runner.join();
    } else {
      runner.join();
      if (paused) {
        EXPECT_FALSE(history_.Get(id).ok()) << "a foreground pause saves nothing";
        EXPECT_EQ(m.State(id).first, ScanState::kSuspended);
        ResumeStream rs(ctx);
        base::Error err = handler_->ScanResume(ScanOf(id), rs);
        EXPECT_TRUE(err.ok()) << err.Text();
      }
    }
    EXPECT_TRUE(loop_err.ok()) << i << ": " << loop_err.Text();
    EXPECT_TRUE(history_.Get(id).ok()) << i << (scheduled ? " scheduled" : " foreground") << (paused ? " paused" : "");
    EXPECT_EQ(m.LiveScans(), 0u) << i;
  }
}

// Automatic remediation at the end: only for a caller without
// ScanReportActions, never for a scan marked "true" by the scheduler; the
// threats' failures get the secondary action, and neither failure stops
// the save.
TEST_F(ScanManagerTest, AutomaticRemediationFollowsTheCallerAndTheMark) {
  acl_.SetPermissions(services::RequestContext("viewer"), {services::ScanRun, services::ScanReportActions});
  acl_.SetPermissions(services::RequestContext("runner"), {services::ScanRun});
  struct Call {
    std::string scan;
    std::vector<RemediationAction> actions;
  };
  std::vector<Call> calls;
  handler_->Manager().SetRemediator([&](const services::SecurityContext&, services::CoreServices*,
                                        const std::string& sid, const std::vector<RemediationAction>& actions,
                                        const services::ScanRecordPtr&) {
    calls.push_back({sid, actions});
    std::vector<RemediationResult> out;
    for (const auto& a : actions) out.push_back({a.event_id, a.action, false, "locked"});
    return out;
  });
  struct Case {
    const char* caller;
    const char* mark;  // the "scheduled-scan" value; null: none
    bool remediated;
  } cases[] = {
      {"runner", nullptr, true},
      {"viewer", nullptr, false},
      {"runner", "true", false},
      // Present but not "true": not the scheduler's for this choice.
      {"runner", "yes", true},
  };
  for (const auto& c : cases) {
    calls.clear();
    auto r = Custom({folder_});
    if (c.mark) (*r.mutable_meta())["scheduled-scan"] = c.mark;
    const std::string id = Create(r);
    StartStream s{services::RequestContext(c.caller)};
    base::Error err = handler_->ScanStart(ScanOf(id), s);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_TRUE(history_.Get(id).ok()) << c.caller;
    if (!c.remediated) {
      EXPECT_TRUE(calls.empty()) << c.caller << " " << (c.mark ? c.mark : "");
      continue;
    }
    std::string threat_event;
    for (const auto& e : s.Messages()) {
      if (!e.threat().empty()) threat_event = e.id();
    }
    ASSERT_EQ(calls.size(), 2u) << "primary, then secondary for its failure";
    for (const auto& call : calls) {
      EXPECT_EQ(call.scan, id);
      ASSERT_EQ(call.actions.size(), 1u);
      EXPECT_EQ(call.actions[0].event_id, threat_event);
    }
  }
  EXPECT_EQ(LogCount("primary remediation failed"), 2u);
  EXPECT_EQ(LogCount("secondary remediation failed"), 2u);
}

// Any "scheduled-scan" key makes a pause wait in the scan's one loop,
// even where the value does not make the scan the scheduler's.
TEST_F(ScanManagerTest, AnyScheduledKeyPausesInTheLoop) {
  auto r = Custom({folder_});
  (*r.mutable_meta())["scheduled-scan"] = "";
  const std::string id = Create(r);
  const services::RequestContext ctx = services::RequestContext::Local();
  std::atomic<bool> release{false};
  std::atomic<int> sent{0};
  services::FuncStream<services::TavroAgent_ScanStartServer> slow(ctx, [&](const ScanEvent&) {
    ++sent;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return base::Error();
  });
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    EXPECT_TRUE(handler_->ScanStart(ScanOf(id), slow).ok());
    ended = true;
  });
  while (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::services::Empty empty;
  ASSERT_TRUE(handler_->ScanPause(ctx, ScanOf(id), &empty).ok());
  EXPECT_FALSE(handler_->IsScheduledScan(ScanOf(id)));
  release = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(ended) << "the loop waits for its resume";
  ResumeStream rs(ctx);
  EXPECT_TRUE(handler_->ScanResume(ScanOf(id), rs).ok());
  EXPECT_TRUE(rs.Messages().empty());
  runner.join();
  EXPECT_TRUE(history_.Get(id).ok());
  EXPECT_EQ(LogCount("suspended event received"), 1u);
  EXPECT_EQ(LogCount("resumed event received"), 1u);
}

TEST_F(ScanManagerTest, CollectorCancelsScansPausedTooLong) {
  EXPECT_EQ(ScanManager(std::chrono::nanoseconds(0), logger_).MaxSuspend(), std::chrono::seconds(180));
  base::FakeClock clock;
  ScanManager m(std::chrono::seconds(10), logger_, &clock);
  ::services::ScanCreateRequest r = Custom({folder_});
  auto id = m.Create(&r, ::services::Skip);
  ASSERT_TRUE(id.ok());
  auto loop = m.Start(*id, &core_);
  ASSERT_TRUE(loop.ok()) << loop.error().Text();
  ASSERT_TRUE(m.Suspend(*id).ok());
  // The loop is not run: nobody reads, as when a foreground scan is paused
  // and not resumed; the scan's producer waits on its next event.
  clock.Advance(std::chrono::seconds(10));
  m.CollectSuspended();
  EXPECT_EQ(m.State(*id).first, ScanState::kSuspended) << "exactly the period is not too long";
  clock.Advance(std::chrono::seconds(1));
  m.CollectSuspended();
  EXPECT_FALSE(m.State(*id).second);
  EXPECT_EQ(m.LiveScans(), 0u);
  EXPECT_EQ(LogCount("suspended too long, canceling"), 1u);
}

// A scan created and never started would stay for the life of the
// process; the collector removes it after the same limit.
TEST_F(ScanManagerTest, CollectorRemovesScansNeverStarted) {
  base::FakeClock clock;
  ScanManager m(std::chrono::seconds(10), logger_, &clock);
  ::services::ScanCreateRequest r = Custom({folder_});
  auto idle = m.Create(&r, ::services::Skip);
  ASSERT_TRUE(idle.ok());
  clock.Advance(std::chrono::seconds(10));
  auto fresh = m.Create(&r, ::services::Skip);
  ASSERT_TRUE(fresh.ok());
  m.CollectSuspended();
  EXPECT_EQ(m.State(*idle).first, ScanState::kCreated) << "exactly the period is not too long";
  clock.Advance(std::chrono::seconds(1));
  m.CollectSuspended();
  EXPECT_FALSE(m.State(*idle).second);
  EXPECT_EQ(m.State(*fresh).first, ScanState::kCreated);
  EXPECT_EQ(m.LiveScans(), 1u);
  EXPECT_EQ(LogCount("never started, removing"), 1u);
  EXPECT_TRUE(m.Start(*idle, &core_).error().Is(ErrScanNotFound()));
}

// The collector meets a paused scheduled scan whose loop waits: the loop
// hears it is stopped and ends with success, saving nothing, and the
// scan's producer is released.
TEST_F(ScanManagerTest, CollectorEndsTheWaitingLoopOfAScheduledScan) {
  base::FakeClock clock;
  ScanManager m(std::chrono::seconds(10), logger_, &clock);
  auto r = Custom({folder_});
  (*r.mutable_meta())["scheduled-scan"] = "true";
  auto id = m.Create(&r, ::services::Skip);
  ASSERT_TRUE(id.ok());
  auto loop = m.Start(*id, &core_);
  ASSERT_TRUE(loop.ok()) << loop.error().Text();
  // The first event is held until the pause, so the scan cannot end first.
  std::atomic<int> sent{0};
  std::atomic<bool> paused{false};
  services::FuncStream<services::TavroAgent_ScanStartServer> stream(services::RequestContext::Local(),
                                                                     [&](const ScanEvent&) {
                                                                       ++sent;
                                                                       while (!paused) std::this_thread::yield();
                                                                       return base::Error();
                                                                     });
  base::Error result = base::Error::New("not run");
  std::thread runner([&] { result = (*loop)(&core_, stream); });
  while (sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(m.Suspend(*id).ok());
  paused = true;
  clock.Advance(std::chrono::seconds(11));
  m.CollectSuspended();
  runner.join();
  EXPECT_TRUE(result.ok()) << result.Text();
  EXPECT_FALSE(history_.Get(*id).ok());
  EXPECT_EQ(m.LiveScans(), 0u);
  EXPECT_EQ(LogCount("suspended too long, canceling"), 1u);
  // The one engine worker is free again.
  const std::string next = Create(Custom({folder_}));
  StartStream s(services::RequestContext::Local());
  EXPECT_TRUE(handler_->ScanStart(ScanOf(next), s).ok());
  EXPECT_TRUE(history_.Get(next).ok());
}

// The scan operations through the TavroAgent front, as a client of the
// local service reaches them: network identities judged by the access
// control, the supervisor's seams recorded, scheduled scans registered in a
// real scheduler that runs them through the same front.
class ScanFrontTest : public ScanManagerTest {
 protected:
  void SetUp() override {
    ScanManagerTest::SetUp();
    if (HasFatalFailure()) return;
    acl_.SetPermissions(console_, {services::ScanRun, services::ScanReportActions});
    acl_.SetPermissions(runner_, {services::ScanRun});
    acl_.SetPermissions(operator_, {services::ScanRun, services::ScheduledScanActions, services::ScheduleScanManage});
    core_.storage = store_.get();
    HandlerDeps deps{&core_, logger_};
    deps.on_scan_state_changed = [this](const std::string& id, int state) {
      std::lock_guard<std::mutex> lock(mu_);
      told_.emplace_back(id, state);
    };
    deps.scheduler = [this] { return sched_.get(); };
    deps.scheduled_scan_info = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return tracker_;
    };
    agent_ = std::make_unique<TavroAgent>(deps);
    core_.agent = agent_.get();
  }
  void TearDown() override {
    if (sched_) {
      sched_->Close();
    }
    core_.agent = nullptr;
    agent_.reset();
    ScanManagerTest::TearDown();
  }
  std::string FrontCreate(const ::services::ScanCreateRequest& r, const services::RequestContext& ctx) {
    ::services::Scan s;
    base::Error err = agent_->ScanCreate(ctx, r, &s);
    EXPECT_TRUE(err.ok()) << err.Text();
    return s.id();
  }
  std::vector<std::pair<std::string, int>> Told() {
    std::lock_guard<std::mutex> lock(mu_);
    return told_;
  }
  // Runs ScanStart on a thread with a caller that takes events only when
  // let; returns once the first event is on its way.
  struct HeldScan {
    std::atomic<bool> release{false};
    std::atomic<int> sent{0};
    std::unique_ptr<services::FuncStream<services::TavroAgent_ScanStartServer>> stream;
    std::thread thread;
    base::Error result;
    ~HeldScan() {
      release = true;
      if (thread.joinable()) thread.join();
    }
  };
  void Hold(HeldScan& h, const std::string& id, const services::RequestContext& ctx) {
    h.stream = std::make_unique<services::FuncStream<services::TavroAgent_ScanStartServer>>(
        ctx, [&h](const ScanEvent&) {
          ++h.sent;
          while (!h.release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return base::Error();
        });
    h.thread = std::thread([this, &h, id] { h.result = agent_->ScanStart(ScanOf(id), *h.stream); });
    while (h.sent == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  const services::RequestContext console_{"console"};
  const services::RequestContext runner_{"runner"};
  const services::RequestContext operator_{"operator"};
  const services::RequestContext stranger_{"stranger"};
  std::unique_ptr<TavroAgent> agent_;
  std::unique_ptr<scheduler::Scheduler> sched_;
  std::mutex mu_;
  std::vector<std::pair<std::string, int>> told_;
  ::services::ScheduledScanInfo tracker_;
};

// A client's Custom scan of a folder with the test virus and clean files:
// every event reaches its stream and the saved report counts them.
TEST_F(ScanFrontTest, CustomScanStreamsEventsAndSavesACountingReport) {
  auto r = Custom({folder_});
  (*r.mutable_meta())["scheduled-scan"] = "true";  // a client's mark is dropped
  const std::string id = FrontCreate(r, console_);
  ASSERT_FALSE(id.empty());
  StartStream stream(console_);
  base::Error err = agent_->ScanStart(ScanOf(id), stream);
  ASSERT_TRUE(err.ok()) << err.Text();
  size_t threats = 0;
  std::set<std::string> paths;
  for (const auto& e : stream.Messages()) {
    threats += !e.threat().empty();
    paths.insert(e.object());
  }
  EXPECT_EQ(threats, 1u);
  EXPECT_TRUE(paths.count(eicar_));
  auto rec = history_.Get(id);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ((*rec)->stats[::services::File], kClean + 1);
  EXPECT_EQ((*rec)->threats.size(), 1u);
  EXPECT_EQ((*rec)->meta.count("scheduled-scan"), 0u);
  for (const char* msg : {"scan created", "scan started", "scan complete"}) EXPECT_EQ(LogCount(msg), 1u) << msg;
  ::services::Empty empty;
  EXPECT_EQ(agent_->ScanPause(console_, ScanOf(id), &empty).Text(), "scan not found");
}

// Each operation's permission, for foreground and scheduled scans.
TEST_F(ScanFrontTest, PermissionsOfForegroundAndScheduledScans) {
  ::services::Empty empty;
  // Without ScanRun: refused everywhere, each with its own line.
  ::services::Scan none;
  EXPECT_TRUE(agent_->ScanCreate(stranger_, Custom({folder_}), &none).Is(services::ErrAccessDenied()));
  const std::string fg = FrontCreate(Custom({folder_}), runner_);
  {
    StartStream s(stranger_);
    EXPECT_TRUE(agent_->ScanStart(ScanOf(fg), s).Is(services::ErrAccessDenied()));
    ResumeStream rs(stranger_);
    EXPECT_TRUE(agent_->ScanResume(ScanOf(fg), rs).Is(services::ErrAccessDenied()));
  }
  EXPECT_TRUE(agent_->ScanPause(stranger_, ScanOf(fg), &empty).Is(services::ErrAccessDenied()));
  EXPECT_TRUE(agent_->ScanStop(stranger_, ScanOf(fg), &empty).Is(services::ErrAccessDenied()));
  for (const char* msg : {"scan create denied", "scan start denied", "scan resume denied", "scan pause denied",
                          "scan stop denied"}) {
    EXPECT_EQ(LogCount(msg), 1u) << msg;
  }
  // An unknown id is not scheduled: ScanRun is asked, then it is not found.
  EXPECT_EQ(agent_->ScanPause(runner_, ScanOf("feed"), &empty).Text(), "scan not found");

  // With ScanRun: the foreground scan is paused and resumed, and the
  // supervisor hears of both.
  {
    HeldScan h;
    Hold(h, fg, runner_);
    ASSERT_TRUE(agent_->ScanPause(runner_, ScanOf(fg), &empty).ok());
    h.release = true;
    h.thread.join();
    EXPECT_TRUE(h.result.ok()) << h.result.Text();
    ResumeStream rest(runner_);
    base::Error err = agent_->ScanResume(ScanOf(fg), rest);
    EXPECT_TRUE(err.ok()) << err.Text();
    EXPECT_TRUE(history_.Get(fg).ok());
  }
  EXPECT_EQ(Told(), (std::vector<std::pair<std::string, int>>{{fg, 2}, {fg, 1}}));

  // A scheduled scan (marked in process) needs ScheduledScanActions to be
  // paused, resumed or stopped.
  auto r = Custom({folder_});
  (*r.mutable_meta())["scheduled-scan"] = "true";
  const std::string sch = FrontCreate(r, services::RequestContext::Local());
  HeldScan h;
  Hold(h, sch, services::RequestContext::Local());
  EXPECT_TRUE(agent_->ScanPause(runner_, ScanOf(sch), &empty).Is(services::ErrAccessDenied()));
  EXPECT_TRUE(agent_->ScanStop(runner_, ScanOf(sch), &empty).Is(services::ErrAccessDenied()));
  ASSERT_TRUE(agent_->ScanPause(operator_, ScanOf(sch), &empty).ok());
  {
    ResumeStream rs(runner_);
    EXPECT_TRUE(agent_->ScanResume(ScanOf(sch), rs).Is(services::ErrAccessDenied()));
    ResumeStream ok(operator_);
    EXPECT_TRUE(agent_->ScanResume(ScanOf(sch), ok).ok());
    EXPECT_TRUE(ok.Messages().empty()) << "a scheduled scan's events stay with its own loop";
  }
  EXPECT_TRUE(agent_->ScanStop(operator_, ScanOf(sch), &empty).ok());
  h.release = true;
  h.thread.join();
  EXPECT_TRUE(h.result.ok()) << h.result.Text();
  EXPECT_EQ(agent_->ScanPause(operator_, ScanOf(sch), &empty).Text(), "scan not found");
  EXPECT_EQ(Told().size(), 4u);
}

// The tracker's current scheduled scan shows the manager's live state.
TEST_F(ScanFrontTest, ScheduledScanInfoFollowsTheLiveScan) {
  auto r = Custom({folder_});
  (*r.mutable_meta())["scheduled-scan"] = "true";
  const std::string id = FrontCreate(r, services::RequestContext::Local());
  {
    std::lock_guard<std::mutex> lock(mu_);
    tracker_.mutable_current()->mutable_scan()->set_id(id);
    tracker_.mutable_current()->set_state(::services::ScheduledScanInfo::Complete);
  }
  auto state = [&] {
    ::services::ScheduledScanInfo info;
    EXPECT_TRUE(agent_->GetScheduledScanInfo(stranger_, ::services::Empty(), &info).ok());
    return info.current().state();
  };
  EXPECT_EQ(state(), ::services::ScheduledScanInfo::Pending);
  HeldScan h;
  Hold(h, id, services::RequestContext::Local());
  EXPECT_EQ(state(), ::services::ScheduledScanInfo::Running);
  ::services::Empty empty;
  ASSERT_TRUE(agent_->ScanPause(operator_, ScanOf(id), &empty).ok());
  EXPECT_EQ(state(), ::services::ScheduledScanInfo::Paused);
  ASSERT_TRUE(agent_->ScanStop(operator_, ScanOf(id), &empty).ok());
  EXPECT_EQ(state(), ::services::ScheduledScanInfo::Complete) << "gone from the manager: as tracked";
}

// A client that goes away while its scan runs, noticed by its call's
// context or by a failed send: the scan ends unsaved, nothing stays live,
// and the engine's one worker is free for the next scan.
TEST_F(ScanFrontTest, ClientGoneMidScanEndsTheScan) {
  for (int i = 0; i < 30; ++i) home_.Write("tree/more" + std::to_string(i) + ".txt", "x");
  for (bool send_fails : {false, true}) {
    base::Context done = base::Context::WithCancel(base::Context());
    const services::RequestContext call("console", done);
    const std::string id = FrontCreate(Custom({folder_}), call);
    int n = 0;
    services::FuncStream<services::TavroAgent_ScanStartServer> stream(call, [&](const ScanEvent&) {
      if (++n == 2) done.Cancel();
      return send_fails && done.Cancelled() ? base::Error::New("stream closed") : base::Error();
    });
    base::Error err = agent_->ScanStart(ScanOf(id), stream);
    EXPECT_FALSE(err.ok()) << send_fails;
    ::services::Empty empty;
    EXPECT_EQ(agent_->ScanPause(console_, ScanOf(id), &empty).Text(), "scan not found");
    EXPECT_FALSE(history_.Get(id).ok());
  }
  EXPECT_EQ(LogCount("\"msg\":\"scan failed\""), 2u);
  const std::string next = FrontCreate(Custom({folder_}), console_);
  StartStream s(console_);
  EXPECT_TRUE(agent_->ScanStart(ScanOf(next), s).ok());
  EXPECT_TRUE(history_.Get(next).ok());
}

// A run-once Custom scan scheduled by a client runs at once through the
// scheduler, the scheduled-scan task and this front, publishing start,
// progress and end in order; it is never listed.
TEST_F(ScanFrontTest, RunOnceScheduledScanRunsAtOnce) {
  scheduler::SchedulerOptions opts;
  opts.scan_interval = std::chrono::milliseconds(20);
  auto s = scheduler::Scheduler::New(&core_, logger_, opts);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  sched_ = std::move(*s);
  base::Channel<services::ActivityEventPtr> events(256);
  core_.Activity()->Register(&events);
  ASSERT_FALSE(sched_->Start());

  ::services::ScheduledScan scan;
  scan.mutable_id()->set_type(::services::Custom);
  scan.mutable_id()->set_name("now");
  scan.add_location(folder_);
  scan.set_enabled(true);
  ::services::Empty empty;
  ASSERT_TRUE(agent_->ScheduleScan(operator_, scan, &empty).ok());

  std::vector<::services::ActivityEvent> seen;
  for (;;) {
    auto ev = events.ReceiveFor(std::chrono::seconds(30));
    ASSERT_TRUE(ev.has_value()) << "no end event";
    if ((*ev)->observer().kind() != ::services::ActivityEvent::SchScanOp) continue;
    seen.push_back(**ev);
    if ((*ev)->action() == ::services::ActivityEvent::Scan) break;
  }
  core_.Activity()->Unregister(&events);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front().action(), ::services::ActivityEvent::Started);
  for (size_t i = 1; i + 1 < seen.size(); ++i) EXPECT_EQ(seen[i].action(), ::services::ActivityEvent::Changed) << i;
  EXPECT_EQ(seen.back().data().at("threats"), "1");
  // The report is the scheduler's, marked as such.
  std::string sid;
  ASSERT_FALSE(history_.Ids([&](const std::string& id) {
    sid = id;
    return false;
  }));
  auto rec = history_.Get(sid);
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ((*rec)->meta["scheduled-scan"], "true");
  EXPECT_EQ((*rec)->meta["scanId"], "now");
  services::CollectingStream<services::TavroAgent_ListScheduledScansServer> listed(console_);
  EXPECT_TRUE(agent_->ListScheduledScans(::services::Empty(), listed).ok());
  EXPECT_TRUE(listed.Messages().empty());
}

}  // namespace
}  // namespace tavro::agent
