// Scans running on several instances while the definitions are switched
// back and forth, with refused folders in between.
#include <atomic>
#include <thread>

#include "engine/qxscan/test_support.h"

namespace tavro::qxscan {
namespace {

using qxtest::Collector;
using qxtest::TempDir;

TEST(QxScanConcurrency, ScansSeeWholeDefinitionSetsWhileFoldersSwitch) {
  qxtest::Lib lib;
  ASSERT_NO_FATAL_FAILURE(lib.Load());
  TempDir dir;
  const std::string eicar_sig = "sig EICAR-Test-File 0 hex:" + qxtest::Hex(qxtest::Eicar()) + "\n";
  const std::string defs_a =
      qxtest::MakeDefs(dir, "a", eicar_sig + "sig Only.A 0 text:ALPHA-ONLY-PATTERN\n");
  const std::string defs_b =
      qxtest::MakeDefs(dir, "b", eicar_sig + "sig Only.B 1 text:BRAVO-ONLY-PATTERN\n");
  const std::string bad = qxtest::MakeDefs(dir, "bad", "sig X 0 nonsense\n");
  const std::string f_eicar = dir.File("eicar", qxtest::Eicar());
  // Both patterns in one file: exactly one of them is in force at any time.
  const std::string f_both = dir.File("both", std::string("ALPHA-") + "ONLY-PATTERN " +
                                                  "BRAVO-" + "ONLY-PATTERN");
  ASSERT_EQ(lib.Init(defs_a), QXSCAN_OK);

  constexpr int kScanners = 4;
  std::atomic<bool> stop{false};
  std::atomic<int> scans{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kScanners; ++t) {
    threads.emplace_back([&] {
      Collector c;
      HTHREATSCANNER h = lib.NewInstance(&c);
      ASSERT_EQ(lib.SetIntOption(h, QXSCAN_OPT_READ_CHUNK, 16), QXSCAN_OK);
      while (!stop.load()) {
        int32_t st = -1;
        EXPECT_EQ(lib.Scan(h, f_eicar, 0, 0, &st), QXSCAN_OK);
        EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
        EXPECT_EQ(lib.Scan(h, f_both, 0, 0, &st), QXSCAN_OK);
        EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
        for (const auto& r : c.Take()) {
          if (r.path == f_both) {
            EXPECT_TRUE((r.threat == "Only.A" && r.threat_type == 0) ||
                        (r.threat == "Only.B" && r.threat_type == 1))
                << r.threat;
          } else {
            EXPECT_EQ(r.threat, "EICAR-Test-File");
          }
        }
        scans.fetch_add(1);
      }
      EXPECT_EQ(lib.DestroyInstance(h), QXSCAN_OK);
    });
  }
  // Instances come and go meanwhile too.
  threads.emplace_back([&] {
    while (!stop.load()) {
      HTHREATSCANNER h = nullptr;
      EXPECT_EQ(lib.CreateInstance(&h), QXSCAN_OK);
      EXPECT_EQ(lib.SetIntOption(h, 26, 0), QXSCAN_OK);
      EXPECT_EQ(lib.DestroyInstance(h), QXSCAN_OK);
    }
  });

  for (int i = 0; i < 150 || scans.load() < 50; ++i) {
    EXPECT_EQ(lib.Init(i % 2 ? defs_a : defs_b), QXSCAN_OK);
    EXPECT_EQ(lib.Init(bad), QXSCAN_E_PLUGIN);
  }
  stop.store(true);
  for (auto& t : threads) t.join();

  // The last good folder is the one in force.
  ASSERT_EQ(lib.Init(defs_b), QXSCAN_OK);
  EXPECT_EQ(lib.Init(bad), QXSCAN_E_PLUGIN);
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  EXPECT_EQ(lib.Scan(h, f_both, 0), QXSCAN_OK);
  auto recs = c.Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].threat, "Only.B");
  lib.DestroyInstance(h);
}

}  // namespace
}  // namespace tavro::qxscan
