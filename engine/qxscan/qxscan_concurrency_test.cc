// The library under threads: scans on several instances while definitions
// switch, and scans stopped from another thread by option 56 or by
// destroying their instance.
#include <atomic>
#include <chrono>
#include <thread>

#include "engine/qxscan/test_support.h"

namespace tavro::qxscan {
namespace {

using qxtest::Collector;
using qxtest::Eicar;
using qxtest::TempDir;
using qxtest::TestPattern;

// Each scanner thread owns one instance and repeatedly scans two files while the main thread swaps
// definition folders underneath. Both folders carry the EICAR signature, so that file must be
// infected at every moment, while the second file shows which folder a given scan used.
TEST(QxScanConcurrency, ScansSeeWholeDefinitionSetsWhileFoldersSwitch) {
  qxtest::Lib lib;
  ASSERT_NO_FATAL_FAILURE(lib.Load());
  TempDir dir;
  const std::string eicar_sig = "sig EICAR-Test-File 0 hex:" + qxtest::Hex(qxtest::Eicar()) + "\n";
  const std::string defs_a =
      qxtest::MakeDefs(dir, "a", eicar_sig + "sig Only.A 0 text:ALPHA-ONLY-PATTERN\n");
  // Name and type differ together from folder a: Only.A has type 0, Only.B type 1. A report mixing
  // the two would mean that a scan saw parts of both sets.
  const std::string defs_b =
      qxtest::MakeDefs(dir, "b", eicar_sig + "sig Only.B 1 text:BRAVO-ONLY-PATTERN\n");
  // The malformed signature line makes every load of this folder fail, which tests that a failed
  // load leaves the previous set in place.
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
      // Small chunks stretch a scan over more reads and give a switch more chances to land inside
      // one. The 37 bytes of the second file need three reads at 16 bytes each.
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
        // Counted once per pass over both files; the switching loop below waits on this total.
        scans.fetch_add(1);
      }
      // The instance goes before the collector it reports to, which is a local of this same thread
      // function.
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

  // Both conditions must be met: at least 150 rounds, and at least 50 finished scan passes, so
  // that slow scanner threads still overlap with the switching.
  for (int i = 0; i < 150 || scans.load() < 50; ++i) {
    // Round 0 loads b over the initial a, round 1 loads a again, so each good load really changes
    // the set in force.
    EXPECT_EQ(lib.Init(i % 2 ? defs_a : defs_b), QXSCAN_OK);
    EXPECT_EQ(lib.Init(bad), QXSCAN_E_PLUGIN);
  }
  stop.store(true);
  // The threads hold references to locals of this test, so they must be joined before it returns.
  for (auto& t : threads) t.join();

  // The last good folder is the one in force.
  ASSERT_EQ(lib.Init(defs_b), QXSCAN_OK);
  EXPECT_EQ(lib.Init(bad), QXSCAN_E_PLUGIN);
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  EXPECT_EQ(lib.Scan(h, f_both, 0), QXSCAN_OK);
  auto recs = c.Take();
  // One record, not two: folder b replaced folder a, and the rejected load after it changed
  // nothing.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].threat, "Only.B");
  lib.DestroyInstance(h);
}

class QxScanAbortTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(lib.Load()); }
  void InitSample() { ASSERT_EQ(lib.Init(qxtest::SampleDefs()), QXSCAN_OK); }

  qxtest::Lib lib;
  TempDir dir;
};

// Starts a scan of `path` on its own thread and waits until it is under way.
class BackgroundScan {
 public:
  // The thread keeps a reference to the library and to this object, so both must outlive it. The
  // flag is set just before the scan call, so tests still sleep briefly to let the scan reach its
  // stall.
  BackgroundScan(qxtest::Lib& lib, HTHREATSCANNER h, std::string path)
      : thread_([&lib, h, path, this] {
          started_.store(true);
          code_ = lib.Scan(h, path, 0, 0, &status_);
          done_.store(true);
        }) {
    while (!started_.load()) std::this_thread::yield();
  }
  // Joining here also covers a test that leaves early on a failed assertion, since destroying a
  // joinable std::thread terminates the program.
  ~BackgroundScan() { Join(); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  bool Done() const { return done_.load(); }
  // The result fields are plain integers written by the scan thread. Read them after Join(), or
  // once Done() has returned true.
  int32_t code() const { return code_; }
  int32_t status() const { return status_; }

 private:
  std::atomic<bool> started_{false}, done_{false};
  int32_t code_ = 0, status_ = -1;
  // Declared last so that the flags and results above are initialised before the thread starts
  // using them.
  std::thread thread_;
};

TEST_F(QxScanAbortTest, AbortOptionStopsAStalledScanAndHoldsUntilCleared) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  const std::string stall = dir.File("stall", TestPattern("STALL"));
  const std::string eicar = dir.File("eicar", Eicar());
  BackgroundScan scan(lib, h, stall);
  // The stall lasts ten minutes; give it time to get there, then meanwhile
  // a second scan on the same instance is refused.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(scan.Done());
  // The refused call returns at once and leaves no record, and the stalled scan has not reported
  // yet either.
  EXPECT_EQ(lib.Scan(h, eicar), QXSCAN_E_BUSY);
  EXPECT_EQ(c.Count(), 0u);

  // Set from this thread while the scan thread is inside the library; Join() then returns long
  // before the stall would have ended by itself.
  ASSERT_EQ(lib.SetIntOption(h, QXSCAN_OPT_ABORT, 1), QXSCAN_OK);
  scan.Join();
  EXPECT_EQ(scan.code(), QXSCAN_E_FAILED);
  EXPECT_EQ(scan.status(), QXSCAN_STATUS_FAILED);
  auto recs = c.Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].status, QXSCAN_STATUS_FAILED);
  EXPECT_EQ(recs[0].path, stall);

  // While the option stays set, scans fail loudly instead of passing as clean.
  int32_t st = -1;
  EXPECT_EQ(lib.Scan(h, eicar, 0, 0, &st), QXSCAN_E_FAILED);
  EXPECT_EQ(st, QXSCAN_STATUS_FAILED);
  recs = c.Take();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].status, QXSCAN_STATUS_FAILED);
  EXPECT_EQ(recs[0].path, eicar);

  // Clearing the option is enough to make the same instance usable again.
  ASSERT_EQ(lib.SetIntOption(h, QXSCAN_OPT_ABORT, 0), QXSCAN_OK);
  EXPECT_EQ(lib.Scan(h, eicar, 0, 0, &st), QXSCAN_OK);
  EXPECT_EQ(st, QXSCAN_STATUS_INFECTED);
  lib.DestroyInstance(h);
}

TEST_F(QxScanAbortTest, DestroyingAnInstanceStopsItsScanWithoutFurtherCallbacks) {
  InitSample();
  Collector c;
  HTHREATSCANNER h = lib.NewInstance(&c);
  const std::string stall = dir.File("stall", TestPattern("STALL"));
  BackgroundScan scan(lib, h, stall);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Succeeds although a scan is still running on the handle. Unlike the abort option, which yields
  // one failed record, this way of stopping produces none.
  ASSERT_EQ(lib.DestroyInstance(h), QXSCAN_OK);
  scan.Join();
  EXPECT_EQ(scan.code(), QXSCAN_E_FAILED);
  EXPECT_EQ(c.Count(), 0u);
  // The handle is dead once destroyed, even for an option that was accepted from another thread
  // during a scan.
  EXPECT_EQ(lib.SetIntOption(h, QXSCAN_OPT_ABORT, 0), QXSCAN_E_INVALID_HANDLE);
}

}  // namespace
}  // namespace tavro::qxscan
