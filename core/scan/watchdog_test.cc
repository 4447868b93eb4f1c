// One watchdog over several scanners of the stand-in library, each scanning
// on its own thread: a stalled call is stopped on its own instance only,
// while the others keep scanning under the same watchdog.
#include "core/scan/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/scan/scanner.h"
#include "core/scan/test_util.h"

namespace tavro::scan {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::TempDir;
using testing::TestPattern;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SdkConfig c;
    c.lib = testing::StandIn();
    c.client_id = testing::kClientId;
    c.plugins = testing::SampleDefs();
    c.scan_timeout = 300ms;
    auto s = Sdk::New(c, log.logger);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sdk = std::move(*s);
  }
  void TearDown() override {
    if (sdk) sdk->Close();
  }
  std::shared_ptr<Scanner> NewScanner() {
    auto s = sdk->NewScanner(kProfileOnDemand);
    EXPECT_TRUE(s.ok());
    return s.ok() ? std::move(*s) : nullptr;
  }

  CapturedLog log;
  TempDir dir;
  std::shared_ptr<Sdk> sdk;
};

// Statuses reported to one scan's callback, in order.
struct Statuses {
  std::mutex mu;
  std::vector<std::string> seen;
  ActionCallback Callback() {
    return [this](const std::string&, const ObjectStatus& st) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(st.status.String());
      return kActionNone;
    };
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

TEST_F(WatchdogTest, StopsOnlyTheStalledCallWhileOthersScan) {
  const std::string stall = dir.File("stall.bin", "xx" + TestPattern("STALL"));
  const std::string clean = dir.File("clean.txt", "nothing here");
  Watchdog dog;
  std::vector<std::shared_ptr<Scanner>> scanners;
  for (int i = 0; i < 3; ++i) {
    scanners.push_back(NewScanner());
    ASSERT_TRUE(scanners.back());
    dog.Watch(scanners.back());
  }

  // Busy scanners: many short calls, for several time-out periods.
  std::atomic<bool> stop{false};
  std::atomic<int> busy_failed{0}, busy_scans{0};
  std::vector<std::thread> busy;
  for (size_t i = 1; i < scanners.size(); ++i) {
    busy.emplace_back([&, s = scanners[i]] {
      ActionCallback cb = [&](const std::string&, const ObjectStatus& st) {
        if (st.status.value == kStatusFailed) ++busy_failed;
        return kActionNone;
      };
      while (!stop.load()) {
        s->ScanFile(clean, kScanClean, cb);
        ++busy_scans;
      }
    });
  }
  Statuses stalled;
  // Returns only once option 56 stopped the ten-minute stall.
  scanners[0]->ScanFile(stall, kScanClean, stalled.Callback());
  stop = true;
  for (auto& t : busy) t.join();

  EXPECT_EQ(stalled.Get().front(), "failed");  // the time-out's own report
  EXPECT_EQ(log.Count({"scan timeout", stall}), 1u);
  EXPECT_EQ(log.Count({"scan timeout"}), 1u);
  EXPECT_EQ(busy_failed.load(), 0);
  EXPECT_GT(busy_scans.load(), 0);

  // The stopped instance is taken back before its next scan and scans for
  // real; the busy ones were never touched.
  Statuses next;
  scanners[0]->ScanFile(clean, kScanClean, next.Callback());
  EXPECT_EQ(next.Get(), std::vector<std::string>{"clean"});
  for (auto& s : scanners) EXPECT_TRUE(s->Close());
}

TEST_F(WatchdogTest, LateTimeoutOfAReturnedCallDoesNothing) {
  const std::string clean = dir.File("clean.txt", "nothing here");
  auto s = NewScanner();
  ASSERT_TRUE(s);
  Statuses st;
  s->ScanFile(clean, kScanClean, st.Callback());
  const uint64_t ended = s->FileCall();
  ASSERT_EQ(ended % 2, 0u);
  // The value a watchdog saw while that call ran, acted on after it returned.
  s->Timeout(ended - 1);
  s->Timeout(ended);
  EXPECT_EQ(log.Count({"scan timeout"}), 0u);
  s->ScanFile(clean, kScanClean, st.Callback());
  EXPECT_EQ(st.Get(), (std::vector<std::string>{"clean", "clean"}));
  EXPECT_TRUE(s->Close());
}

TEST_F(WatchdogTest, StopWhileACallStallsReturnsAtOnce) {
  const std::string pause = dir.File("pause.bin", TestPattern("PAUSE"));
  auto s = NewScanner();
  ASSERT_TRUE(s);
  Statuses st;
  std::thread scan;
  {
    Watchdog dog;
    dog.Watch(s);
    scan = std::thread([&] { s->ScanFile(pause, kScanClean, st.Callback()); });
    while (s->FileCall() % 2 == 0) std::this_thread::sleep_for(1ms);
    const auto t0 = std::chrono::steady_clock::now();
    dog.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // not the two-second pause
  }
  scan.join();
  // Nothing watched the call any more: it ran its course.
  EXPECT_EQ(log.Count({"scan timeout"}), 0u);
  const auto seen = st.Get();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "infected");
  EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace tavro::scan
