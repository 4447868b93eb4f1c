// The scan service with the stand-in scanner library loaded by path and its
// sample definitions.
#include "core/scan/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "base/vars.h"
#include "core/scan/test_util.h"

namespace tavro::scan {
namespace {

using testing::CapturedLog;
using testing::RecordingVisitor;
using testing::StandInConfig;
using testing::Report;
using testing::TempDir;
using testing::TestPattern;

class ServiceTest : public ::testing::Test {
 protected:
  // A creation error is recorded as a test failure but does not end the test here; the caller then
  // gets null.
  std::unique_ptr<Service> Make(Config c) {
    auto s = Service::New(c, log.logger);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // A size of zero leaves that pool out, which the argument tests use to provoke errors.
  std::unique_ptr<Service> Make(int demand = 2, int access = 1) {
    return Make(StandInConfig(demand, access));
  }
  // Parallelism is fixed at 1; a test that varies it calls ScanFs directly. The returned error
  // converts to true on failure, so ASSERT_FALSE around this call means that the scan succeeded.
  base::Error Scan(Service& s, RecordingVisitor& v, std::vector<std::string> paths, int profile = 1) {
    return s.ScanFs(ctx, ScanProfile{profile}, 1, v, paths);
  }

  // Outlives the services, which are locals of the test bodies and are gone before the fixture is,
  // so what they log while closing still has somewhere to go.
  CapturedLog log;
  TempDir dir;
  base::Context ctx;
};

TEST_F(ServiceTest, DetectsTestFileAndPassesCleanFiles) {
  auto s = Make();
  ASSERT_TRUE(s);
  const std::string bad = dir.File("tree/bad.com", testing::Eicar());
  const std::string good = dir.File("tree/good.txt", "nothing to see");
  // Profile 1 is served by the on-demand pool and profile 2 by the on-access pool; both must give
  // the same results for the same tree.
  for (int profile : {1, 2}) {
    RecordingVisitor v;
    ASSERT_FALSE(Scan(*s, v, {dir.path() + "/tree"}, profile));
    EXPECT_EQ(v.started, (std::vector<std::string>{bad, good}));
    EXPECT_EQ(v.folders, std::vector<std::string>{dir.path() + "/tree"});
    ASSERT_EQ(v.reports.size(), 2u);
    const Report* infected = nullptr;
    // The visitor asks for clean objects by default, so the clean file has a report too and the
    // infected one is picked out by its status. The pointer stays good because nothing is added to
    // the reports after the scan.
    for (auto& r : v.reports) {
      if (r.status.status.value == kStatusInfected) infected = &r;
    }
    ASSERT_NE(infected, nullptr);
    EXPECT_EQ(infected->scanned, bad);
    EXPECT_EQ(infected->status.path, bad);
    EXPECT_EQ(infected->status.threat_name, "EICAR-Test-File");
    EXPECT_EQ(infected->status.threat.String(), "Virus.Generic");
    EXPECT_TRUE(infected->status.disinfectable);
    // Starts are compared in walk order, but completions are sorted first, so this test does not
    // depend on the order in which files finish.
    auto sorted = v.completed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{bad, good}));
  }
}

// A descriptor the visitor opened is what the engine reads, whatever the
// path names by then; the reports carry that file's identity.
TEST_F(ServiceTest, EngineReadsTheFileTheVisitorOpened) {
  auto s = Make();
  ASSERT_TRUE(s);
  const std::string held = dir.File("held.com", testing::Eicar());
  const std::string path = dir.File("tree/now.txt", "nothing to see");
  struct OpeningVisitor : RecordingVisitor {
    std::string held;
    base::UniqueFd fd;
    // The descriptor stays owned by the visitor, which outlives the scan, so it is still open
    // whenever the engine reads it. The stamp comes from fstat on that same descriptor and
    // therefore describes the file that was opened, not the path being scanned.
    OpenedFile OnOpenedFile() override {
      fd.Reset(::open(held.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st;
      EXPECT_EQ(::fstat(fd.get(), &st), 0);
      return OpenedFile{fd.get(), FileStamp::Of(st)};
    }
  };
  // Taken by path and apart from the visitor's own fstat, so a match below shows that the report
  // carries the identity of held.com and not that of now.txt.
  struct stat held_st;
  ASSERT_EQ(::stat(held.c_str(), &held_st), 0);
  for (int profile : {1, 2}) {
    OpeningVisitor v;
    v.held = held;
    ASSERT_FALSE(Scan(*s, v, {path}, profile));
    ASSERT_EQ(v.reports.size(), 1u);
    // The name stays the requested path although the threat can only have come from the contents
    // of held.com, since now.txt holds plain text.
    EXPECT_EQ(v.reports[0].scanned, path);
    EXPECT_EQ(v.reports[0].status.threat_name, "EICAR-Test-File");
    ASSERT_TRUE(v.reports[0].status.file.has_value());
    EXPECT_TRUE(v.reports[0].status.file->Matches(held_st));
    EXPECT_EQ(v.completed, std::vector<std::string>{path});
  }
}

TEST_F(ServiceTest, CleanObjectsReportedOnlyWithCleanFlag) {
  auto s = Make();
  const std::string good = dir.File("good.txt", "plain");
  RecordingVisitor v;
  // Replaces the visitor's default options, which include kScanClean. The file is still completed
  // without it; only its report is left out.
  v.options = kScanArchives | kScanEmails;
  ASSERT_FALSE(Scan(*s, v, {good}));
  EXPECT_TRUE(v.reports.empty());
  EXPECT_EQ(v.completed, std::vector<std::string>{good});
  // The same visitor can be used again because its reports are still empty, so the single report
  // counted below belongs to the second scan.
  v.options |= kScanClean;
  ASSERT_FALSE(Scan(*s, v, {good}));
  ASSERT_EQ(v.reports.size(), 1u);
  EXPECT_EQ(v.reports[0].status.status.String(), "clean");
}

TEST_F(ServiceTest, ActionWordReachesEngine) {
  auto s = Make();
  const std::string bad = dir.File("bad.com", "junk" + testing::Eicar());
  RecordingVisitor v;
  // The visitor gives this answer only for an infected object, so the follow-up report about the
  // deletion is answered with kActionNone.
  v.action = QXSCAN_ACTION_DELETE;
  ASSERT_FALSE(Scan(*s, v, {bad}));
  EXPECT_FALSE(std::filesystem::exists(bad));
  // One file yields two reports: the first asks what to do with the infected object, the second
  // tells what became of it.
  ASSERT_EQ(v.reports.size(), 2u);
  EXPECT_EQ(v.reports[1].status.status.String(), "deleted");
}

TEST_F(ServiceTest, SizeLimitBoundary) {
  Config c = StandInConfig(1, 0);
  c.max_file_size = 4096;  // folders of this size are passed over too
  auto s = Make(c);
  // The limit is exclusive: a file of 4096 bytes is passed over before its start is announced,
  // while one of 4095 bytes is scanned.
  const std::string at = dir.File("at.bin", std::string(4096, 'a'));
  const std::string below = dir.File("below.bin", std::string(4095, 'b'));
  RecordingVisitor v;
  ASSERT_FALSE(Scan(*s, v, {at, below}));
  EXPECT_EQ(v.started, std::vector<std::string>{below});
  EXPECT_EQ(v.completed, std::vector<std::string>{below});
  EXPECT_EQ(v.option_calls, 1);
}

TEST_F(ServiceTest, RefusedFileIsNotScanned) {
  auto s = Make();
  const std::string a = dir.File("a.txt", "a");
  RecordingVisitor v;
  // OnFileStart returns this value after recording the start. The refused file therefore appears
  // in the started list, but no request for options, report or completion follows.
  v.accept = [](const std::string&) { return false; };
  ASSERT_FALSE(Scan(*s, v, {a}));
  EXPECT_EQ(v.started.size(), 1u);
  EXPECT_EQ(v.option_calls, 0);
  EXPECT_TRUE(v.reports.empty());
  EXPECT_TRUE(v.completed.empty());
}

TEST_F(ServiceTest, FilterLeavesSubtreesOut) {
  auto s = Make();
  dir.File("t/skip/x.txt", "x");
  const std::string keep = dir.File("t/keep/y.txt", "y");
  // This filter sits on the layer and matches nothing in the tree, so leaving out the subtree is
  // the work of the visitor's filter alone.
  s->GetFsLayer().AddFilter("no-y", [](std::string_view p, bool) { return p.ends_with("/nothing"); });
  RecordingVisitor v;
  // True leaves the path out. Only the folder matches, so x.txt goes unseen because its parent is
  // not entered.
  v.filter = [](std::string_view p, bool dir) { return dir && p.ends_with("/skip"); };
  ASSERT_FALSE(Scan(*s, v, {dir.path() + "/t"}));
  EXPECT_EQ(v.started, std::vector<std::string>{keep});
}

TEST_F(ServiceTest, ArgumentErrors) {
  // Without an on-access pool, profile 2 is rejected with the same message as 0 and 3.
  auto s = Make(1, 0);
  RecordingVisitor v;
  struct Case {
    int profile, parallelism;
    const char* text;
  } cases[] = {
      {3, 1, "unknown scan profile (3)"},
      {2, 1, "unknown scan profile (2)"},
      {0, 1, "unknown scan profile (0)"},
      {1, 0, "invalid parallelism factor (0)"},
      {1, -2, "invalid parallelism factor (-2)"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(s->ScanFs(ctx, ScanProfile{c.profile}, c.parallelism, v, {dir.path()}).Text(), c.text);
  }
  // The arguments are checked before the walk: each call named an existing folder, yet none
  // reached the visitor.
  EXPECT_TRUE(v.started.empty() && v.folders.empty());

  // The opposite setup, with an on-access pool only. Process scans draw on the on-demand pool, so
  // they return an error here.
  auto access_only = Make(0, 1);
  auto cb = [](const std::string&, const ObjectStatus&) { return 1; };
  EXPECT_EQ(access_only->ScanSys(ctx, cb).Text(), "on demand pool not initialized");
  EXPECT_EQ(access_only->ScanPid(getpid(), cb).Text(), "on demand pool not initialized");
}

TEST_F(ServiceTest, MissingAndUnwalkableRoots) {
  auto s = Make();
  const std::string f = dir.File("f.txt", "f");
  RecordingVisitor v;
  const std::string missing = dir.path() + "/absent";
  const std::string not_dir = f + "/below";  // lookup fails with ENOTDIR
  // Neither bad root fails the scan or keeps the last root from being scanned. They differ in the
  // log: an absent root is passed over without a walk error, while a path below a regular file
  // logs one.
  ASSERT_FALSE(Scan(*s, v, {missing, not_dir, f}));
  EXPECT_EQ(v.started, std::vector<std::string>{f});
  EXPECT_EQ(log.Count({"failed to walk", missing}), 0u);
  EXPECT_EQ(log.Count({"\"error\"", "failed to walk", not_dir}), 1u);
}

TEST_F(ServiceTest, ProgressSingleFileHasNoEstimate) {
  auto s = Make();
  const std::string f = dir.File("f.txt", "f");
  RecordingVisitor v;
  ASSERT_FALSE(Scan(*s, v, {f}));
  // The file was announced once, and the 0 it carried stands for an unknown estimate.
  EXPECT_EQ(v.progresses, std::vector<int>{0});
}

TEST_F(ServiceTest, ProgressEstimate) {
  // root/a, root/b/c, root/b/d/e: level(root) = slashes(root) + 2.
  dir.File("root/a", "1");
  dir.File("root/b/c", "2");
  dir.File("root/b/d/e", "3");
  const std::string root = dir.path() + "/root";
  // Progress is driven by hand here, without a scan beside it, so the test decides when the count
  // happens and which entry comes next.
  auto fs = NewPlatformFsLayer(platform::NewFsLayer({}));
  Progress p(*fs, nullptr);
  // The root is counted as seen although the answer is still 0. With five entries in the shallow
  // count, the next update is therefore the second of five and gives 40, not 20.
  EXPECT_EQ(p.Update(root, root), 0);  // count not done yet
  p.Count(ctx, {root});
  // Shallow: root, a, b, b/c, b/d (5); b/d/e is deeper.
  std::vector<int> got;
  for (auto e : {root + "/a", root + "/b", root + "/b/c", root + "/b/d", root + "/b/d/e"}) {
    got.push_back(p.Update(root, e));
  }
  // The values are 2, 3, 4 and 5 fifths of the count. The last entry lies below the counted
  // levels, so it adds nothing and the estimate stays at 100.
  EXPECT_EQ(got, (std::vector<int>{40, 60, 80, 100, 100}));
  // A trailing slash is not counted: "/" has no other and gives 0 + 2, and "/a/b/" is taken as
  // "/a/b" and gives 2 + 2. Depth is the number of slashes without the added 2.
  EXPECT_EQ(Progress::Level("/"), 2);
  EXPECT_EQ(Progress::Level("/a/b/"), 4);
  EXPECT_EQ(Progress::Depth("/a/b"), 2);

  // Never 0 once known, never above 100.
  Progress big(*fs, nullptr);
  dir.File("many/x", "");
  // With x and the folder itself this makes 302 entries. The first update is then 1 of 302, less
  // than one percent, and is raised to 1.
  for (int i = 0; i < 300; ++i) dir.File("many/f" + std::to_string(i), "");
  big.Count(ctx, {dir.path() + "/many"});
  EXPECT_EQ(big.Update(dir.path() + "/many", dir.path() + "/many"), 1);
  // There are more updates than counted entries, so the plain ratio would pass 100 without the
  // upper bound.
  for (int i = 0; i < 400; ++i) {
    int v = big.Update(dir.path() + "/many", dir.path() + "/many/x");
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 100);
  }
}

TEST_F(ServiceTest, ProgressCountsThroughTheLayerWithoutInformation) {
  // The count and the scan both walk through the injected layer: the count
  // shallow and without file information, the scan with it.
  struct Recording : FsLayer {
    // Each call is passed on to a real layer, so filtering and walking behave as usual and only
    // the options of each walk are noted.
    std::unique_ptr<FsLayer> real = NewPlatformFsLayer(platform::NewFsLayer({}));
    // Guards the list of walks, since the count and the scan can enter Walk on different threads.
    std::mutex mu;
    std::condition_variable counted;
    std::vector<std::string> walks;
    void AddFilter(const std::string& n, FilterPath f) override { real->AddFilter(n, std::move(f)); }
    void RemoveFilter(const std::string& n) override { real->RemoveFilter(n); }
    FilterPath CurrentFilter() const override { return real->CurrentFilter(); }
    base::Error Walk(const base::Context& c, const std::string& root, FilterPath extra,
                     const WalkOptions& o, const std::function<void(const WalkEntry&)>& visit) override {
      {
        // The lock covers the note and the wait but not the real walk, so the two walks can
        // overlap.
        std::unique_lock<std::mutex> lock(mu);
        walks.push_back(base::Sprintf("stat=%d depth=%d", o.stat ? 1 : 0, o.max_depth));
        counted.notify_all();
        // A scan of five files can end before the count's thread has begun,
        // and an ended scan cancels its count: the scan waits for it here.
        if (o.stat) counted.wait_for(lock, std::chrono::seconds(10), [&] { return walks.size() == 2; });
      }
      return real->Walk(c, root, std::move(extra), o, visit);
    }
  };
  auto rec = std::make_unique<Recording>();
  // Ownership moves to the service below; this pointer stays usable because the service lives
  // until the end of the test.
  Recording* r = rec.get();
  ServiceLayers layers;
  layers.fs = std::move(rec);
  auto s = Service::New(StandInConfig(1, 0), log.logger, std::move(layers));
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 5; ++i) dir.File("q/f" + std::to_string(i), "x");
  RecordingVisitor v;
  ASSERT_FALSE((*s)->ScanFs(ctx, kProfileOnDemand, 1, v, {dir.path() + "/q"}));
  // Either walk may begin first, so the notes are sorted before they are compared.
  std::sort(r->walks.begin(), r->walks.end());
  EXPECT_EQ(r->walks, (std::vector<std::string>{"stat=0 depth=2", "stat=1 depth=-1"}));
}

TEST_F(ServiceTest, ProgressInVisitorCalls) {
  auto s = Make();
  for (int i = 0; i < 20; ++i) dir.File("p/f" + std::to_string(i), "x");
  RecordingVisitor v;
  ASSERT_FALSE(Scan(*s, v, {dir.path() + "/p"}));
  // Twenty files and their folder give one progress value each.
  ASSERT_EQ(v.progresses.size(), 21u);
  for (size_t i = 1; i < v.progresses.size(); ++i) {
    EXPECT_LE(v.progresses[i], 100);
    // Values may be 0 while the count is still running. From the first positive value on, the
    // estimate must not fall.
    if (v.progresses[i - 1] > 0) {
      EXPECT_GE(v.progresses[i], v.progresses[i - 1]);
    }
  }
}

TEST_F(ServiceTest, ProcessScans) {
  auto s = Make();
  std::vector<Report> seen;
  auto cb = [&](const std::string& path, const ObjectStatus& st) {
    seen.push_back({path, st});
    return 1;
  };
  // The list is shared by all three services of this test. It is still empty after this call, so
  // the single entry checked later comes from the second service.
  ASSERT_FALSE(s->ScanPid(getpid(), cb));
  // Without the clean flag a clean process reports nothing.
  EXPECT_TRUE(seen.empty());

  // Fixes the process table to this one process, which makes the number of reports exact.
  struct OneProcess : SysLayer {
    base::Result<std::vector<int>> Processes(const base::Context&) override {
      return std::vector<int>{getpid()};
    }
  };
  ServiceLayers layers;
  layers.sys = std::make_unique<OneProcess>();
  auto s2 = Service::New(StandInConfig(1, 0), log.logger, std::move(layers));
  ASSERT_TRUE(s2.ok());
  // Unlike ScanPid above, this scan does report a clean process, and the name handed to the
  // callback is the process id as text.
  ASSERT_FALSE((*s2)->ScanSys(ctx, cb));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].scanned, std::to_string(getpid()));
  EXPECT_EQ(seen[0].status.type, 2);
  EXPECT_EQ(seen[0].status.pid, getpid());
  EXPECT_EQ(seen[0].status.status.String(), "clean");

  struct Broken : SysLayer {
    base::Result<std::vector<int>> Processes(const base::Context&) override {
      return base::Error::New("no table");
    }
  };
  ServiceLayers broken;
  // A table that cannot be read must come back as the error of ScanSys, not as a scan of nothing
  // that succeeds.
  broken.sys = std::make_unique<Broken>();
  auto s3 = Service::New(StandInConfig(1, 0), log.logger, std::move(broken));
  EXPECT_FALSE((*s3)->ScanSys(ctx, cb));
}

TEST_F(ServiceTest, RealProcessTable) {
  auto s = Make(1, 0);
  int reports = 0;
  ASSERT_FALSE(s->ScanSys(ctx, [&](const std::string&, const ObjectStatus&) {
    ++reports;
    return 1;
  }));
  EXPECT_GE(reports, 1);  // at least this process
}

TEST_F(ServiceTest, TimeoutThenRecovery) {
  // The pool holds a single instance, so the file after the stall has to be scanned by the one
  // that timed out.
  Config c = StandInConfig(1, 0);
  // Watchdog::Tick makes this a look every 75 ms, so a call without any callback is stopped
  // roughly 300 to 375 ms after its start.
  c.sdk.scan_timeout = std::chrono::milliseconds(300);
  auto s = Make(c);
  const std::string stall = dir.File("stall.bin", "xx" + TestPattern("STALL"));
  const std::string clean = dir.File("clean.txt", "fine");
  RecordingVisitor v;
  ASSERT_FALSE(Scan(*s, v, {stall, clean}));
  EXPECT_EQ(log.Count({"\"warn\"", "scan timeout", stall}), 1u);
  // The number is a lower bound, so the checks look only at the first and the last report and
  // allow for others between them.
  ASSERT_GE(v.reports.size(), 2u);
  // The time-out's own report: status failed, every other field empty.
  const Report& t = v.reports[0];
  EXPECT_EQ(t.scanned, stall);
  EXPECT_EQ(t.status.status.String(), "failed");
  EXPECT_EQ(t.status.path, "");
  EXPECT_EQ(t.status.threat_name, "");
  EXPECT_FALSE(t.status.disinfectable);
  // The next file is scanned for real on the same instance.
  const Report& last = v.reports.back();
  EXPECT_EQ(last.scanned, clean);
  EXPECT_EQ(last.status.status.String(), "clean");
}

TEST_F(ServiceTest, SlowReportsNeverTimeOut) {
  Config c = StandInConfig(1, 0);
  // The limit is on silence, not on total time: when the watchdog finds new callbacks at a
  // deadline, it grants the call another full 300 ms.
  c.sdk.scan_timeout = std::chrono::milliseconds(300);
  auto s = Make(c);
  const std::string slow = dir.File("slow.bin", TestPattern("SLOW"));
  RecordingVisitor v;
  ASSERT_FALSE(Scan(*s, v, {slow}));
  EXPECT_EQ(log.Count({"scan timeout"}), 0u);
  size_t infected = 0;
  for (auto& r : v.reports) infected += r.status.status.value == kStatusInfected;
  EXPECT_EQ(infected, 1u);
  // That is the infected report and at least twenty others, which shows that the scan kept calling
  // back.
  EXPECT_GE(v.reports.size(), 21u);
}

TEST_F(ServiceTest, SwitchDefinitions) {
  auto s = Make(1, 0);
  const std::string custom = dir.File("custom.bin", "MY-OWN-PATTERN-123");
  const std::string eicar = dir.File("eicar.com", testing::Eicar());
  // Gives the threat name found with the definitions in force at that moment, or an empty string
  // if nothing was infected. A new visitor for each call keeps earlier reports out of the answer.
  auto infected = [&](const std::string& f) {
    RecordingVisitor v;
    EXPECT_FALSE(Scan(*s, v, {f}));
    for (auto& r : v.reports) {
      if (r.status.status.value == kStatusInfected) return r.status.threat_name;
    }
    return std::string();
  };
  EXPECT_EQ(infected(custom), "");
  EXPECT_EQ(infected(eicar), "EICAR-Test-File");

  // The new set holds one signature, for the custom text only. The test file is no longer detected
  // afterwards, which shows that a switch replaces the definitions and does not add to them.
  const std::string good = qxscan::qxtest::MakeDefs(
      dir, "defs2", "sig Custom.Thing 2 hex:" + qxscan::qxtest::Hex("MY-OWN-PATTERN-123") + "\n");
  ASSERT_FALSE(s->SwitchDb(good));
  EXPECT_EQ(log.Count({"switchdb", good}), 1u);
  EXPECT_EQ(s->sdk().Config().plugins, good);
  EXPECT_EQ(infected(custom), "Custom.Thing");
  EXPECT_EQ(infected(eicar), "");

  const std::string bad = qxscan::qxtest::MakeDefs(dir, "defs3", "this is not a signature\n");
  // The folder exists but its signature line cannot be parsed, so initialisation fails. The
  // previous definitions stay in force, both in the configuration and in what is detected.
  base::Error err = s->SwitchDb(bad);
  ASSERT_TRUE(err);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // code in the brackets is left open.
  EXPECT_EQ(err.Text().rfind("sdk init failed (", 0), 0u) << err.Text();
  EXPECT_EQ(s->sdk().Config().plugins, good);
  EXPECT_EQ(infected(custom), "Custom.Thing");
  EXPECT_TRUE(s->SwitchDb(dir.path() + "/nowhere"));
}

TEST_F(ServiceTest, CreationErrors) {
  Config c = StandInConfig(1, 1);
  // Here the library itself is usable and only the definitions are absent, so the error comes from
  // initialisation, after loading.
  c.sdk.plugins = dir.path() + "/nowhere";
  auto s = Service::New(c, log.logger);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("sdk init failed (", 0), 0u) << s.error().Text();

  c = StandInConfig(1, 1);
  // Only the library differs from a working configuration, so this failure belongs to the loading
  // step and has its own text.
  c.sdk.lib = testing::LibPath("libqxscan_incomplete.dylib");
  s = Service::New(c, log.logger);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "failed to load scan library");
}

TEST_F(ServiceTest, PublishedVarKeepsSizes) {
  // Each test runs in a process of its own under ctest; the value may
  // already be set when the whole binary runs at once.
  PublishScanServiceVar();
  const std::string before = base::VarsJson();
  EXPECT_TRUE(before.find("\"scan_service\": null") != std::string::npos ||
              before.find("\"scan_service\": {") != std::string::npos)
      << before;
  // The value is read after the service has been closed and destroyed, so the published sizes must
  // not depend on a living service.
  auto s = Make(0, 3);
  s->Close();
  s.reset();
  EXPECT_NE(base::VarsJson().find("\"scan_service\": {\"OnDemand\": 0, \"OnAccess\": 3}"),
            std::string::npos)
      << base::VarsJson();
}

TEST_F(ServiceTest, CloseLogs) {
  auto s = Make(1, 1);
  s->Close();
  // Closing twice must be harmless: the exact counts below would not hold if the second call
  // logged its lines again.
  s->Close();
  EXPECT_EQ(log.Count({"\"msg\":\"closing\"", "\"profile\":1"}), 1u);
  EXPECT_EQ(log.Count({"\"msg\":\"closed\"", "\"profile\":2"}), 1u);
  EXPECT_EQ(log.Count({"\"msg\":\"closed\""}), 3u);
}

}  // namespace
}  // namespace tavro::scan
