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

TEST(ServiceConcurrencyTest, ParallelScansWhileDefinitionsSwitch) {
  CapturedLog log;
  TempDir dir;
  for (int i = 0; i < 40; ++i) dir.File("t/f" + std::to_string(i), "file " + std::to_string(i));
  const std::string bad = dir.File("t/zz.com", testing::Eicar());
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
      EXPECT_FALSE((*s)->SwitchDb(n++ % 2 ? testing::SampleDefs() : other));
    }
  });
  std::vector<std::thread> scans;
  for (int t = 0; t < 4; ++t) {
    scans.emplace_back([&, t] {
      RecordingVisitor v;
      EXPECT_FALSE((*s)->ScanFs(ctx, t % 2 ? 2 : 1, 4, v, {dir.path() + "/t"}));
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
    if (p.ends_with("/f150")) ctx.Cancel();
    return true;
  };
  EXPECT_FALSE((*s)->ScanFs(ctx, 1, 1, v, {dir.path() + "/t"}));
  EXPECT_LT(v.started.size(), 200u);
  EXPECT_EQ(v.started.size(), v.completed.size());
}

}  // namespace
}  // namespace tavro::scan
