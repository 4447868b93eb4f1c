// The scan service under concurrent scans and definition switches, with the
// stand-in library.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/scan/service.h"
#include "core/scan/test_util.h"

namespace tavro::scan {
namespace {

using testing::CapturedLog;
using testing::RecordingVisitor;
using testing::StandInConfig;
using testing::TempDir;

// Four scans run while another thread keeps switching definitions; each must complete all 41
// files, the 40 plain ones and zz.com, and report exactly one infection.
TEST(ServiceConcurrencyTest, ParallelScansWhileDefinitionsSwitch) {
  CapturedLog log;
  TempDir dir;
  for (int i = 0; i < 40; ++i) dir.File("t/f" + std::to_string(i), "file " + std::to_string(i));
  const std::string bad = dir.File("t/zz.com", testing::Eicar());
  // The second set has a signature for the same test content, so the expected result does not
  // depend on which set is in force when the file is scanned.
  const std::string other = qxscan::qxtest::MakeDefs(
      dir, "defs2",
      "sig EICAR-Test-File 0 hex:" + qxscan::qxtest::Hex(testing::Eicar()) + "\n");
  auto s = Service::New(StandInConfig(4, 2), log.logger);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  base::Context ctx;
  std::atomic<bool> done{false};
  std::thread switcher([&] {
    int n = 0;
    while (!done.load()) {
      // An error converts to true when set, so EXPECT_FALSE demands success. The first switch goes
      // to the second set, then they alternate.
      EXPECT_FALSE((*s)->SwitchDb(n++ % 2 ? testing::SampleDefs() : other));
    }
  });
  std::vector<std::thread> scans;
  for (int t = 0; t < 4; ++t) {
    scans.emplace_back([&, t] {
      RecordingVisitor v;
      // Even threads use the on-demand pool and odd ones the on-access pool. The latter has two
      // workers for two scans of factor 4, so files also have to queue.
      EXPECT_FALSE((*s)->ScanFs(ctx, t % 2 ? kProfileOnAccess : kProfileOnDemand, 4, v, {dir.path() + "/t"}));
      EXPECT_EQ(v.completed.size(), 41u);
      int infected = 0;
      for (auto& r : v.reports) {
        if (r.status.status.value == kStatusInfected) {
          ++infected;
          EXPECT_EQ(r.scanned, bad);
        }
      }
      EXPECT_EQ(infected, 1);  // both definition sets know the test file
    });
  }
  for (auto& t : scans) t.join();
  // Set only after all scans are joined, so switching goes on for as long as any of them runs.
  done = true;
  switcher.join();
  (*s)->Close();
}

TEST(ServiceConcurrencyTest, CancelStopsTheWalk) {
  CapturedLog log;
  TempDir dir;
  for (int i = 0; i < 200; ++i) dir.File("t/f" + std::to_string(i), "x");
  auto s = Service::New(StandInConfig(2, 0), log.logger);
  ASSERT_TRUE(s.ok());
  base::Context ctx;
  RecordingVisitor v;
  v.accept = [&](const std::string& p) {
    // The file is still accepted, so it is started and completed; the cancellation takes effect on
    // the walk that follows.
    if (p.ends_with("/f150")) ctx.Cancel();
    return true;
  };
  EXPECT_FALSE((*s)->ScanFs(ctx, kProfileOnDemand, 1, v, {dir.path() + "/t"}));
  // Only an upper bound, as the number depends on when the walk reaches f150. The next check is
  // the strict one: each started file was also completed, and a cancelled scan still returns no
  // error.
  EXPECT_LT(v.started.size(), 200u);
  EXPECT_EQ(v.started.size(), v.completed.size());
}

// With a factor above 1 a file that takes long holds up only itself: the
// others are completed as they finish, never more than the factor at once.
TEST(ServiceConcurrencyTest, FilesCompleteAsTheyFinish) {
  testing::Probe probe;
  CapturedLog log;
  TempDir dir;
  // The probe holds paths containing "hold", so this one file stays in the engine until the
  // visitor releases it.
  const std::string held = dir.File("t/a_hold", "x");
  for (int i = 0; i < 6; ++i) dir.File("t/f" + std::to_string(i), "x");
  Config c = StandInConfig(2, 0);
  c.sdk.lib = testing::LibPath("libqxprobe.dylib");
  c.sdk.plugins = "/defs";
  auto s = Service::New(c, log.logger);
  ASSERT_TRUE(s.ok()) << s.error().Text();

  struct Visitor : RecordingVisitor {
    testing::Probe* probe = nullptr;
    size_t most_in_flight = 0;
    bool OnFileStart(const std::string& path, const struct stat& st, int progress) override {
      {
        std::lock_guard<std::mutex> lock(mu);
        // The file being started is not in `started` yet, hence the + 1: with the held file
        // started and none completed, this gives 1 - 0 + 1 = 2.
        most_in_flight = std::max(most_in_flight, started.size() - completed.size() + 1);
      }
      return RecordingVisitor::OnFileStart(path, st, progress);
    }
    void OnFileComplete(const std::string& path, const struct stat& st) override {
      RecordingVisitor::OnFileComplete(path, st);
      std::lock_guard<std::mutex> lock(mu);
      // If the held file blocked the others, the count would never reach 6, the probe would not be
      // released and the scan would hang.
      if (completed.size() == 6) probe->Release();  // every other file is done
    }
  } v;
  v.probe = &probe;
  base::Context ctx;
  ASSERT_FALSE((*s)->ScanFs(ctx, kProfileOnDemand, 2, v, {dir.path() + "/t"}));
  ASSERT_EQ(v.completed.size(), 7u);
  EXPECT_EQ(v.completed.back(), held);
  // Exactly 2 shows both that the second slot was used beside the held file and that the factor
  // was not exceeded.
  EXPECT_EQ(v.most_in_flight, 2u);
  (*s)->Close();
}

}  // namespace
}  // namespace tavro::scan
