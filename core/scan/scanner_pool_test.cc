// Pools under concurrent use, and a pool closing while an engine call never
// returns (the probe library holds scans of paths containing "hold").
#include "core/scan/scanner_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/scan/scanner.h"
#include "core/scan/test_util.h"

namespace tavro::scan {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::LibPath;
using testing::Probe;

// Sdk::New refuses an empty client id or definitions folder, so both are set here. A timeout of
// zero would be replaced by the 30 second default, so tests that need a short one must pass a
// non-zero value.
SdkConfig ProbeConfig(std::chrono::nanoseconds timeout) {
  SdkConfig c;
  c.lib = LibPath("libqxprobe.dylib");
  c.client_id = testing::kClientId;
  c.plugins = "/defs";
  c.scan_timeout = timeout;
  return c;
}

// Counts lines, not occurrences: the comparison yields 0 or 1, so a line holding the part twice
// still adds one.
size_t Count(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  for (auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// Two scanners, one of them stuck in the engine: Close must release the idle one and leave the
// other to ReapAbandonedScanners, which can finish it only after the probe lets go.
TEST(ScannerPoolTest, CloseLeavesStuckCallBehindAndReapsItLater) {
  Probe probe;
  CapturedLog log;
  auto sdk = Sdk::New(ProbeConfig(200ms), log.logger);
  ASSERT_TRUE(sdk.ok());
  auto pool = ScannerPool::New(*sdk, kProfileOnDemand, 2, log.logger);
  ASSERT_TRUE(pool.ok());
  // The registry is process-wide, so the checks below are relative to this count: one less after
  // Close, two less after the reaping.
  const size_t registered = RegisteredScanners();

  base::WaitGroup group;
  std::atomic<int> reports{0};
  ActionCallback cb = [&](const std::string&, const ObjectStatus&) {
    ++reports;
    return 1;
  };
  // Added before the job is handed over, so that a worker finishing early cannot bring the count
  // below zero.
  group.Add();
  ASSERT_TRUE((*pool)->ScanFile(FileScan{"/hold/me", 0x0c, cb, &group}));
  while (probe.Holding() == 0) std::this_thread::sleep_for(5ms);
  // The time-out fires, reports once, and the worker keeps waiting.
  while (reports.load() == 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(log.Count({"scan timeout", "/hold/me"}), 1u);

  (*pool)->Close();  // returns although the call is still running
  EXPECT_EQ(log.Count({"scanner abandoned"}), 1u);
  EXPECT_EQ(log.Count({"\"msg\":\"closed\"", "\"profile\":1"}), 1u);
  auto j = probe.Journal();
  EXPECT_EQ(Count(j, "DestroyInstance"), 1u);  // only the idle scanner
  EXPECT_EQ(Count(j, " 56=1"), 1u);
  // The stuck scanner stays registered, since the engine can still call back with its id and the
  // callback finds its scanner through the registry.
  EXPECT_EQ(RegisteredScanners(), registered - 1);
  (*sdk)->Close();
  // The result is the number of scanners still left over, so it stays 1 while the call is held,
  // even with the sdk closed.
  EXPECT_EQ(ReapAbandonedScanners(), 1u);

  // Once the engine lets go the instance is released and the worker joined.
  probe.Release();
  // The end of the job does not yet mean that the instance is gone, hence the polling that follows
  // before the final counts are checked.
  group.Wait();
  while (ReapAbandonedScanners() != 0) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Count(probe.Journal(), "DestroyInstance"), 2u);
  EXPECT_EQ(RegisteredScanners(), registered - 2);
}

// Drives one scanner and a Watchdog directly, without a pool, so that the order of engine calls
// around a time-out can be compared exactly.
TEST(ScannerPoolTest, TimedOutInstanceIsResetBeforeItsNextScan) {
  Probe probe;
  CapturedLog log;
  auto sdk = Sdk::New(ProbeConfig(100ms), log.logger);
  ASSERT_TRUE(sdk.ok());
  auto s = (*sdk)->NewScanner(ScanProfile{2});
  ASSERT_TRUE(s.ok());
  std::mutex mu;
  std::vector<std::string> seen;
  ActionCallback cb = [&](const std::string& path, const ObjectStatus& st) {
    std::lock_guard<std::mutex> lock(mu);
    // Joins the reported path, the status and the object's own path. The time-out's report has an
    // empty last part, which is why its expected text ends in a space.
    seen.push_back(path + " " + st.status.String() + " " + st.path);
    return 1;
  };
  Watchdog dog;
  dog.Watch(*s);
  probe.Reset();
  // The scan blocks until the probe is released, so it needs a thread of its own while this one
  // waits for the first report.
  std::thread scan([&] { (*s)->ScanFile("/hold/x", 0, cb); });
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!seen.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Released only after a report was seen. Any earlier and the scan could end before its 100 ms
  // are over, leaving no time-out to test.
  probe.Release();
  scan.join();
  (*s)->ScanFile("/next", 0, cb);
  std::vector<std::string> j;
  for (auto& l : probe.Journal()) {
    if (l.find(" 56=") != std::string::npos || l.rfind("ScanObject", 0) == 0) {
      // Keeps the first and the last word of a journal line, including the space before the last,
      // so fields in between do not affect the comparison.
      j.push_back(l.substr(0, l.find(' ')) + l.substr(l.rfind(' ')));
    }
  }
  // The option must go back to 0 before the second ScanObject; otherwise the value set by the
  // first scan's time-out would still be in force for "/next".
  EXPECT_EQ(j, (std::vector<std::string>{"ScanObject /hold/x", "SetIntOption 56=1",
                                         "SetIntOption 56=0", "ScanObject /next"}));
  // The time-out's report, then the engine's own reports of both scans.
  EXPECT_EQ(seen, (std::vector<std::string>{"/hold/x failed ", "/hold/x clean reported",
                                            "/next clean reported"}));
  EXPECT_TRUE((*s)->Close());
}

TEST(ScannerPoolTest, CloseWaitsForRunningScan) {
  Probe probe;
  CapturedLog log;
  // The limit is far above the 100 ms for which the call is held, so this scan ends normally and
  // Close has nothing to abandon.
  auto sdk = Sdk::New(ProbeConfig(5s), log.logger);
  auto pool = ScannerPool::New(*sdk, kProfileOnAccess, 1, log.logger);
  ASSERT_TRUE(pool.ok());
  base::WaitGroup group;
  group.Add();
  ASSERT_TRUE((*pool)->ScanFile(FileScan{"/hold/short", 0, nullptr, &group}));
  while (probe.Holding() == 0) std::this_thread::sleep_for(5ms);
  // Close blocks this thread until the scan is over, so the release has to come from another one.
  std::thread release([&] {
    std::this_thread::sleep_for(100ms);
    probe.Release();
  });
  (*pool)->Close();
  release.join();
  // Checked without a Wait: the job must already be marked done when Close returns.
  EXPECT_EQ(group.Count(), 0);
  EXPECT_EQ(log.Count({"scanner abandoned"}), 0u);
  EXPECT_EQ(Count(probe.Journal(), "DestroyInstance"), 1u);
  // A closed pool takes no job.
  EXPECT_FALSE((*pool)->ScanFile(FileScan{"/x", 0, nullptr, nullptr}));
}

// Six threads submit 50 jobs each to three workers, and every one of the 300 jobs must report
// exactly once under its own path.
TEST(ScannerPoolTest, ManySubmittersShareWorkers) {
  Probe probe;
  CapturedLog log;
  auto sdk = Sdk::New(ProbeConfig(5s), log.logger);
  auto pool = ScannerPool::New(*sdk, kProfileOnDemand, 3, log.logger);
  ASSERT_TRUE(pool.ok());
  std::atomic<int> reports{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 6; ++t) {
    submitters.emplace_back([&, t] {
      base::WaitGroup group;
      for (int i = 0; i < 50; ++i) {
        group.Add();
        // Every fifth job is a process scan, 10 of each 50. Its object is reported under the
        // decimal pid, so i = 5 expects "1005".
        const bool pid = i % 5 == 0;
        const std::string path =
            pid ? std::to_string(1000 + i) : "/f/" + std::to_string(t) + "/" + std::to_string(i);
        // The path is captured by value because the callback runs after this loop iteration, and
        // its local string, may be gone.
        ActionCallback cb = [&, path](const std::string& scanned, const ObjectStatus&) {
          EXPECT_EQ(scanned, path);
          ++reports;
          return 1;
        };
        if (pid) {
          (*pool)->ScanPid(PidScan{1000 + i, true, cb, &group});
        } else {
          (*pool)->ScanFile(FileScan{path, 0x0c, cb, &group});
        }
      }
      // The group and the callbacks' references live on this thread's stack, so the thread must
      // not return before its last job is done.
      group.Wait();
    });
  }
  for (auto& t : submitters) t.join();
  (*pool)->Close();
  EXPECT_EQ(reports.load(), 6 * 50);
}

}  // namespace
}  // namespace tavro::scan
