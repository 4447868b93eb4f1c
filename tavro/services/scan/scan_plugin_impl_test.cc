/*
 * Drives the scan plugin from its unloaded state through definitions switches, on-demand scans,
 * real-time protection and closing. The fixture supplies an in-memory log, a file storage in a
 * temporary folder and a clock a minute ahead; Build makes a plugin without definitions and Load
 * adds the first SwitchDb. On-demand results are read from the event channel and from a visitor
 * that records its calls. On-access results come either from calling OnAccessRequest directly or
 * from writing into the watched folder, where the monitor is called from another thread and the
 * test has to poll. The plugin has to be closed before the monitor, storage and clock it was given
 * go away.
 */
#include "tavro/services/scan/scan_plugin_impl.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "core/ap/testing/double_control.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/history/stored_ap_history.h"
#include "tavro/services/scan_visitor.h"
#include "tavro/storage/storage.h"

namespace tavro::services {
namespace {

using ::services::ScanEvent;

// Records the calls a scan makes, in order.
class RecordingVisitor : public ScanVisitor {
 public:
  void OnEnd() override { Note("end"); }
  void OnStart() override { Note("start"); }
  // Takes the lock itself instead of calling Note, since std::mutex is not recursive. The call and
  // its counts are then stored as one step.
  void OnSummary(const ObjectCounts& counts) override {
    std::lock_guard lock(mu_);
    calls_.push_back("summary");
    summary_ = counts;
  }
  void OnThreat(const ScanEvent& e) override { Note("threat " + e.object()); }
  // Returns a copy made under the lock, so the caller can compare it while a scan thread may still
  // be adding calls.
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  ObjectCounts summary() {
    std::lock_guard lock(mu_);
    return summary_;
  }

 private:
  void Note(std::string s) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
  ObjectCounts summary_;
};

// Stands in for the protection manager and keeps what it was asked. Requests made through the
// watched folder arrive on other threads, so tests that use it must hold mu_ while reading the
// vectors.
class RecordingMonitor : public ApActivityMonitor {
 public:
  std::pair<bool, int64_t> Filter(int64_t, const std::string& path, uint64_t) override {
    std::lock_guard lock(mu_);
    filtered.push_back(path);
    // With handle false the code 10 is ignored and the detection goes on to Verdict; with handle
    // true 10 becomes the answer and Verdict is not called.
    return {handle, 10};
  }
  int64_t Verdict(const ::services::ApEvent& e) override {
    std::lock_guard lock(mu_);
    verdicts.push_back(e);
    return 2;
  }
  std::mutex mu_;
  bool handle = false;
  std::vector<std::string> filtered;
  std::vector<::services::ApEvent> verdicts;
};

class ScanPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::Environment env;
    env.stderr_writer = logs_;
    auto svc = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 0, "", 0, 0, 0}}, env);
    ASSERT_TRUE(svc.ok());
    log_ = std::make_unique<log::Service>(std::move(*svc));
    auto st = storage::NewStorage(*log_, storage::Config{"fs", home_.Mkdir("store")});
    ASSERT_TRUE(st.ok()) << st.error().Text();
    store_ = std::move(*st);
    watched_ = home_.Mkdir("watched");
  }
  // The plugin is closed before the storage because closing saves its caches there. Both pointers
  // are checked: a failed SetUp can leave them null, and some tests reset the plugin themselves.
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : logs_->Lines()) std::cerr << l << "\n";
    }
    if (plugin_) plugin_->Close();
    if (store_) store_->Close();
  }

  scan::Config ScanConfig() {
    scan::Config c;
    c.on_demand_pool_size = 1;
    c.on_access_pool_size = 2;
    c.max_file_size = int64_t{1} << 30;
    c.sdk.lib = qxscan::qxtest::LibPath();
    c.sdk.client_id = qxscan::qxtest::kClientId;
    return c;
  }
  ap::Config ApConfig() {
    ap::Config c;
    c.sdk.lib = ap::testing::DoublePath();
    c.test_source = watched_;
    return c;
  }
  // Each call opens a plugin on the same store_, so a second Build within one test sees the caches
  // that the earlier plugin saved on Close.
  void Build() {
    ScanPluginFactories f;
    // Files written by the test are seconds old; a clock a minute ahead lets
    // the caches keep their clean results.
    f.cache_clock = &clock_;
    auto p = ScanPluginImpl::New(ScanConfig(), ApConfig(), nullptr, *log_, store_.get(), std::move(f));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(*p);
  }
  void Load() {
    Build();
    ASSERT_TRUE(plugin_->SwitchDb(qxscan::qxtest::SampleDefs()).ok());
  }

  // Runs a scan to its end; the events the channel delivered.
  std::vector<ScanEvent> RunScan(::services::ScanType type, const std::vector<std::string>& locations,
                                 const ::services::ScanCreateRequest_Options* opts,
                                 std::shared_ptr<RecordingVisitor> visitor = std::make_shared<RecordingVisitor>()) {
    base::Context ctx;
    auto ch = plugin_->Scan(&ctx, type, ::services::Skip, opts, locations, visitor);
    // EXPECT is used because ASSERT can only return from a void function; the check below then
    // leaves early with no events.
    EXPECT_TRUE(ch.ok()) << ch.error().Text();
    std::vector<ScanEvent> events;
    if (!ch.ok()) return events;
    while (auto e = (*ch)->Receive()) events.push_back(*e);
    return events;
  }

  size_t LogCount(const std::string& text) {
    size_t n = 0;
    // Adds one per matching line, however often the text occurs within that line.
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  base::testing::TempDir home_{"scanplugin"};
  std::string watched_;
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<log::Service> log_;
  std::unique_ptr<storage::Storage> store_;
  // The plugin gets the address of this clock, so it is declared before plugin_ and destroyed
  // after it.
  base::FakeClock clock_{base::Time::FromUnix(::time(nullptr) + 60, 0)};
  // Outlives every run of protection: TearDown closes the plugin first.
  RecordingMonitor monitor;
  std::unique_ptr<ScanPluginImpl> plugin_;
};

TEST_F(ScanPluginTest, BeforeTheFirstSwitchNothingScans) {
  Build();
  base::Context ctx;
  auto v = std::make_shared<RecordingVisitor>();
  EXPECT_EQ(plugin_->Scan(&ctx, ::services::Custom, ::services::Skip, nullptr, {}, v).error(), ErrNoScan());
  // The null context and null visitor are reported although no engine is loaded, so the arguments
  // must be checked before the ErrNoScan case. ApStart(nullptr) below follows the same order.
  EXPECT_EQ(plugin_->Scan(nullptr, ::services::Custom, ::services::Skip, nullptr, {}, v).error().Text(),
            "invalid argument");
  EXPECT_EQ(plugin_->Scan(&ctx, ::services::Custom, ::services::Skip, nullptr, {}, nullptr).error().Text(),
            "invalid argument");
  EXPECT_EQ(plugin_->ApStart(&monitor), ErrNoScan());
  EXPECT_EQ(plugin_->ApStart(nullptr).Text(), "invalid argument");
  EXPECT_EQ(plugin_->ApStop(), ErrNoScan());
  EXPECT_EQ(plugin_->ApExcludeProcess(1, 0), ErrNoScan());
  EXPECT_FALSE(plugin_->IsApRunning());
  EXPECT_FALSE(plugin_->ApHealthy());
  // Flushing and syncing need no loaded service: the caches exist from New on, and this plugin was
  // built without a settings manager.
  EXPECT_TRUE(plugin_->ApFlushCache().ok());
  EXPECT_TRUE(plugin_->SyncSettings().ok());
}

TEST_F(ScanPluginTest, AFailedFirstLoadLeavesThePluginUnloadedAndALaterOneLoads) {
  Build();
  EXPECT_FALSE(plugin_->SwitchDb(home_.path() + "/no-such-defs").ok());
  base::Context ctx;
  EXPECT_EQ(plugin_->Scan(&ctx, ::services::Custom, ::services::Skip, nullptr, {},
                          std::make_shared<RecordingVisitor>())
                .error(),
            ErrNoScan());
  // The retry uses the same plugin, so the failed load must not leave a half-set service or block
  // later switches.
  EXPECT_TRUE(plugin_->SwitchDb(qxscan::qxtest::SampleDefs()).ok());
}

TEST_F(ScanPluginTest, CustomScanStreamsFoldersAndThreatsAndCountsEverything) {
  Load();
  base::testing::TempDir tree("tree");
  const std::string bad = tree.Write("bad.com", qxscan::qxtest::Eicar());
  tree.Write("a.txt", "clean a");
  tree.Write("b.txt", "clean b");
  auto visitor = std::make_shared<RecordingVisitor>();
  std::vector<ScanEvent> events = RunScan(::services::Custom, {tree.path()}, nullptr, visitor);

  size_t folders = 0, threats = 0;
  for (const auto& e : events) {
    if (e.type() == ::services::Folder) ++folders;
    if (e.type() == ::services::File) {
      ++threats;
      EXPECT_EQ(e.object(), bad);
      EXPECT_EQ(e.status(), ::services::Infected);
      EXPECT_FALSE(e.threat().empty());
    }
  }
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(threats, 1u) << "clean file events are only counted";
  // The summary call comes after the end call, and the clean files cause no visitor call of their
  // own.
  EXPECT_EQ(visitor->calls(), (std::vector<std::string>{"start", "threat " + bad, "end", "summary"}));
  ObjectCounts summary = visitor->summary();
  // The infected file counts along with the two clean ones, 1 + 2 = 3, although only the infected
  // one gave an event.
  EXPECT_EQ(summary[::services::File], 3);
  EXPECT_EQ(summary[::services::Folder], 1);
}

TEST_F(ScanPluginTest, ScansWithNothingToWalkStillEndInOrder) {
  Load();
  for (int type : {static_cast<int>(::services::Custom), 7}) {
    auto visitor = std::make_shared<RecordingVisitor>();
    EXPECT_TRUE(RunScan(static_cast<::services::ScanType>(type), {}, nullptr, visitor).empty());
    // An empty location list and the bare type value 7 both give no events, yet the visitor must
    // still get its closing calls so that a scan always finishes the same way.
    EXPECT_EQ(visitor->calls(), (std::vector<std::string>{"start", "end", "summary"}));
    EXPECT_TRUE(visitor->summary().empty());
  }
}

TEST_F(ScanPluginTest, TheCacheFollowsTheOptions) {
  Load();
  base::testing::TempDir tree("tree");
  tree.Write("a.txt", "clean a");
  ::services::ScanCreateRequest_Options none, one, both;
  one.set_scanarchives(true);
  both.set_scanarchives(true);
  both.set_scanemails(true);
  struct Case {
    const char* name;
    const ::services::ScanCreateRequest_Options* opts;
    bool second_scan_hits;
  } cases[] = {{"neither: the real-time cache", &none, true},
               {"both: the on-demand cache", &both, true},
               {"absent: as both", nullptr, true},
               {"exactly one: a fresh cache per scan", &one, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both caches are emptied for each case, so a hit in the second scan can come only from the
    // first scan with the same options.
    plugin_->ap_cache().Reset();
    plugin_->scan_cache().Reset();
    RunScan(::services::Custom, {tree.path()}, c.opts);
    // The counter keeps running across scans, so the test compares the difference. The tree holds
    // one file: a shared cache gives exactly 1 hit, a fresh cache per scan gives 0.
    const int64_t hits = CleanCacheHits().load();
    RunScan(::services::Custom, {tree.path()}, c.opts);
    EXPECT_EQ(CleanCacheHits().load() - hits, c.second_scan_hits ? 1 : 0);
  }
}

TEST_F(ScanPluginTest, OnAccessDecisions) {
  Load();
  ASSERT_TRUE(plugin_->ApStart(&monitor).ok());
  base::testing::TempDir tree("oa");
  const std::string clean = tree.Write("clean.txt", "fine");
  const std::string bad = tree.Write("bad.txt", qxscan::qxtest::Eicar());

  // The file is infected, yet flag 0x1 answers 6 and flag 0x20 answers 1 without asking the
  // monitor; the empty verdict list below confirms it.
  EXPECT_EQ(plugin_->OnAccessRequest(7, bad, 0x1, 10), 6) << "the kernel does not wait";
  EXPECT_EQ(plugin_->OnAccessRequest(7, bad, 0x20, 10), 1) << "non-local volume";
  EXPECT_EQ(plugin_->OnAccessRequest(7, clean, 0, 4), 1);
  EXPECT_TRUE(monitor.verdicts.empty());

  // Without those flags the detection reaches Verdict and its return value, 2, becomes the answer.
  // The process id is carried into the event as decimal text.
  EXPECT_EQ(plugin_->OnAccessRequest(4242, bad, 0, 68), 2);
  ASSERT_EQ(monitor.verdicts.size(), 1u);
  const ::services::ApEvent& d = monitor.verdicts[0];
  EXPECT_EQ(d.object(), bad);
  EXPECT_EQ(d.by(), "4242");
  EXPECT_GT(d.at(), 0);
  EXPECT_FALSE(d.threat().empty());
  EXPECT_EQ(d.meta().count("md5"), 1u);
  EXPECT_EQ(d.meta().count("sha256"), 1u);

  monitor.handle = true;
  // The same request as before now stops at Filter, so the answer is 10 and the number of verdicts
  // stays at 1.
  EXPECT_EQ(plugin_->OnAccessRequest(4242, bad, 0, 68), 10) << "the filter's code";
  EXPECT_EQ(monitor.verdicts.size(), 1u);

  EXPECT_TRUE(plugin_->IsApRunning());
  // Starting again while protection runs succeeds and leaves only a log line.
  ASSERT_TRUE(plugin_->ApStart(&monitor).ok());
  EXPECT_EQ(LogCount("ap already running"), 1u);
}

TEST_F(ScanPluginTest, ProtectionExcludesOnlyProcessesThatExist) {
  struct Case {
    const char* name;
    std::set<int64_t> existing;
    // Of the three processes asked about (the test itself, 0 and 1), the number missing from the
    // set. With only 0 missing that is 1; with an empty set it is 3.
    size_t want_not_found;
  } cases[] = {
      {"no process 0, as on Linux", {::getpid(), 1}, 1},
      {"all three", {::getpid(), 0, 1}, 0},
      {"none", {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is shared by all cases, so it is emptied to keep lines of an earlier case out of the
    // counts.
    logs_->Clear();
    std::vector<int64_t> asked;
    ScanPluginFactories f;
    f.cache_clock = &clock_;
    f.process_exists = [&](int64_t pid) {
      asked.push_back(pid);
      return c.existing.count(pid) > 0;
    };
    // Held by the loop and not in plugin_, so TearDown does not close it and each pass must. Its
    // process_exists refers to locals of this pass.
    auto p = ScanPluginImpl::New(ScanConfig(), ApConfig(), nullptr, *log_, store_.get(), std::move(f));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    ASSERT_TRUE((*p)->SwitchDb(qxscan::qxtest::SampleDefs()).ok());
    ASSERT_TRUE((*p)->ApStart(&monitor).ok());
    EXPECT_EQ(asked, (std::vector<int64_t>{::getpid(), 0, 1}));
    EXPECT_EQ(LogCount("not excluded (no such process)"), c.want_not_found);
    // A process that does not exist is skipped and must not be logged as a failed exclusion.
    EXPECT_EQ(LogCount("failed to exclude"), 0u);
    (*p)->Close();
  }
}

TEST_F(ScanPluginTest, TheTestSourceReachesTheMonitor) {
  Load();
  ASSERT_TRUE(plugin_->ApStart(&monitor).ok());
  base::testing::WriteFile(watched_ + "/eicar.com", qxscan::qxtest::Eicar());
  // The verdict arrives on a protection thread some time after the write, so the test polls and
  // takes the monitor's lock for each look.
  ASSERT_TRUE(base::testing::Eventually([&] {
    std::lock_guard lock(monitor.mu_);
    return !monitor.verdicts.empty();
  }));
  std::lock_guard lock(monitor.mu_);
  EXPECT_EQ(monitor.verdicts[0].object(), watched_ + "/eicar.com");
}

// The detection of a file written into the watched folder, as the
// real-time-protection manager will keep it: saved in the detection history.
class SavingMonitor : public ApActivityMonitor {
 public:
  // Keeps only a reference, so the history must outlive the run of protection that uses this
  // monitor.
  explicit SavingMonitor(ApHistory& history) : history_(history) {}
  std::pair<bool, int64_t> Filter(int64_t, const std::string&, uint64_t) override { return {false, 0}; }
  int64_t Verdict(const ::services::ApEvent& e) override {
    EXPECT_TRUE(history_.Save(e).ok());
    return 2;
  }

 private:
  ApHistory& history_;
};

TEST_F(ScanPluginTest, AnInfectedFileWrittenIntoTheWatchedFolderIsRecorded) {
  auto history = NewApHistory(store_.get(), log::Logger());
  ASSERT_TRUE(history.ok());
  // A local of the test body, gone before TearDown runs. The plugin must therefore be closed
  // inside the test, or protection could call a destroyed monitor.
  SavingMonitor saving(**history);
  Load();
  ASSERT_TRUE(plugin_->ApStart(&saving).ok());
  const std::string bad = watched_ + "/eicar.com";
  base::testing::WriteFile(bad, qxscan::qxtest::Eicar());
  std::vector<::services::ApEvent> stored;
  ASSERT_TRUE(base::testing::Eventually([&] {
    // List hands over the whole history on each poll, so the results of the previous poll are
    // dropped first.
    stored.clear();
    EXPECT_TRUE((*history)->List([&](const ::services::ApEvent& e) {
      stored.push_back(e);
      return base::Error();
    }).ok());
    return !stored.empty();
  }));
  // Ends protection so that no detection is added during the final listing. TearDown closes the
  // plugin again, so Close must accept a second call.
  plugin_->Close();
  stored.clear();
  ASSERT_TRUE((*history)->List([&](const ::services::ApEvent& e) {
    stored.push_back(e);
    return base::Error();
  }).ok());
  // One write may reach the source as more than one access; every
  // detection of it carries the same fields.
  ASSERT_FALSE(stored.empty());
  for (const auto& e : stored) {
    EXPECT_EQ(e.object(), bad);
    EXPECT_EQ(e.type(), ::services::File);
    EXPECT_FALSE(e.threat().empty());
    EXPECT_EQ(e.by(), "0") << "the test source reports process 0";
    EXPECT_GT(e.at(), 0);
    EXPECT_FALSE(e.id().empty());
    EXPECT_EQ(e.meta().count("sha256"), 1u);
  }
}

TEST_F(ScanPluginTest, LaterDetectionsHaveSmallerIds) {
  Load();
  ASSERT_TRUE(plugin_->ApStart(&monitor).ok());
  base::testing::TempDir tree("ids");
  const std::string bad = tree.Write("bad.txt", qxscan::qxtest::Eicar());
  plugin_->OnAccessRequest(1, bad, 0, 68);
  plugin_->OnAccessRequest(1, bad, 0, 68);
  // The two requests are identical but come one after the other, and each gives its own verdict;
  // an infected result is not answered from the clean-file cache.
  ASSERT_EQ(monitor.verdicts.size(), 2u);
  // Ids are hexadecimal text and are compared as unsigned numbers, so the test does not depend on
  // how they sort as strings.
  EXPECT_LT(std::stoull(monitor.verdicts[1].id(), nullptr, 16), std::stoull(monitor.verdicts[0].id(), nullptr, 16));
}

TEST_F(ScanPluginTest, CachesAreSavedOnCloseAndSurviveTheFirstSwitchOnly) {
  Load();
  base::testing::TempDir tree("persist");
  tree.Write("a.txt", "clean a");
  ::services::ScanCreateRequest_Options none;
  // Options with neither archives nor emails set make the scan use the real-time cache, which is
  // why ap_cache is the one checked.
  RunScan(::services::Custom, {tree.path()}, &none);
  ASSERT_GT(plugin_->ap_cache().InfoCount(), 0u);
  plugin_->Close();
  plugin_.reset();

  Load();
  EXPECT_GT(plugin_->ap_cache().InfoCount(), 0u) << "the first switch keeps what was loaded";
  // The same definitions folder is given again: the caches are emptied by any switch after the
  // first, even when the folder has not changed.
  ASSERT_TRUE(plugin_->SwitchDb(qxscan::qxtest::SampleDefs()).ok());
  EXPECT_EQ(plugin_->ap_cache().InfoCount(), 0u) << "a later switch empties the caches";
}

TEST_F(ScanPluginTest, CloseEndsAScanWhoseConsumerStoppedReading) {
  Load();
  base::testing::TempDir tree("stall");
  // Every folder gives an event, so with 20 subfolders the scan has many more to deliver than the
  // single one read below.
  for (int i = 0; i < 20; ++i) tree.Mkdir("d" + std::to_string(i));
  base::Context ctx;
  auto ch = plugin_->Scan(&ctx, ::services::Custom, ::services::Skip, nullptr, {tree.path()},
                          std::make_shared<RecordingVisitor>());
  ASSERT_TRUE(ch.ok());
  // One received event shows that the scan is under way. The context is never cancelled, so ending
  // the scan is left to Close alone.
  ASSERT_TRUE((*ch)->Receive().has_value());
  // Nobody reads any more; Close must not wait for a reader.
  plugin_->Close();
  plugin_.reset();
}

}  // namespace
}  // namespace tavro::services
