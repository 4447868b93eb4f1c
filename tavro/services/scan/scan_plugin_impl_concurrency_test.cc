// Stopping real-time protection while a protection worker needs the plugin:
// the disinfection of an on-access detection scans through the plugin, and
// the stop waits for that worker.
#include "tavro/services/scan/scan_plugin_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "core/ap/testing/double_control.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/scan_visitor.h"
#include "tavro/storage/storage.h"

namespace tavro::services {
namespace {

// The rescan's results do not matter here, but Scan refuses a null visitor with "invalid
// argument", so one that ignores its calls is passed.
class NullVisitor : public ScanVisitor {
 public:
  void OnEnd() override {}
  void OnStart() override {}
  void OnSummary(const ObjectCounts&) override {}
  void OnThreat(const ::services::ScanEvent&) override {}
};

// Judges a detection the way a disinfection does: by scanning the file
// again through the plugin, here only once the stop has begun.
class RescanningMonitor : public ApActivityMonitor {
 public:
  // False leaves the detection to Verdict, where this test needs the worker to be held; true would
  // settle the request with the returned code.
  std::pair<bool, int64_t> Filter(int64_t, const std::string&, uint64_t) override { return {false, 0}; }
  int64_t Verdict(const ::services::ApEvent& e) override {
    // Raised before the wait, so once the test sees it a protection worker is inside Verdict and
    // stays there until stopping is set.
    entered = true;
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Long enough for the stop to be waiting for this worker.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    base::Context ctx;
    auto ch = plugin->Scan(&ctx, ::services::Custom, ::services::Skip, nullptr, {e.object()},
                           std::make_shared<NullVisitor>());
    if (ch.ok()) {
      while ((*ch)->Receive()) {
      }
      // Set only after the channel has been read to its end. If Scan returns an error the flag
      // stays false and the last checks of the test fail.
      rescanned = true;
    }
    return 2;
  }
  ScanPlugin* plugin = nullptr;
  std::atomic<bool> entered{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> rescanned{false};
};

TEST(ScanPluginConcurrencyTest, ApStopWhileAWorkerScansThroughThePlugin) {
  base::testing::TempDir home("scanplugin-stop");
  log::Environment env;
  env.stderr_writer = std::make_shared<log::MemoryWriter>();
  auto logs = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 0, "", 0, 0, 0}}, env);
  ASSERT_TRUE(logs.ok());
  auto store = storage::NewStorage(*logs, storage::Config{"fs", home.Mkdir("store")});
  ASSERT_TRUE(store.ok()) << store.error().Text();
  const std::string watched = home.Mkdir("watched");

  scan::Config sc;
  sc.on_demand_pool_size = 1;
  sc.on_access_pool_size = 2;
  sc.max_file_size = int64_t{1} << 30;
  sc.sdk.lib = qxscan::qxtest::LibPath();
  sc.sdk.client_id = qxscan::qxtest::kClientId;
  ap::Config ac;
  ac.sdk.lib = ap::testing::DoublePath();
  ac.test_source = watched;
  base::FakeClock clock{base::Time::FromUnix(::time(nullptr) + 60, 0)};
  ScanPluginFactories f;
  f.cache_clock = &clock;
  auto made = ScanPluginImpl::New(sc, ac, nullptr, *logs, store->get(), std::move(f));
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::unique_ptr<ScanPluginImpl> plugin = std::move(*made);
  ASSERT_TRUE(plugin->SwitchDb(qxscan::qxtest::SampleDefs()).ok());

  // Declared after the plugin and so destroyed before it; that works because protection is stopped
  // and the plugin closed before the scope ends.
  RescanningMonitor monitor;
  monitor.plugin = plugin.get();
  ASSERT_TRUE(plugin->ApStart(&monitor).ok());
  base::testing::WriteFile(watched + "/eicar.com", qxscan::qxtest::Eicar());
  ASSERT_TRUE(base::testing::Eventually([&] { return monitor.entered.load(); }));

  std::atomic<bool> stopped{false};
  base::Error stop_err;
  std::thread stopper([&] {
    stop_err = plugin->ApStop();
    stopped = true;
  });
  // This may run before the new thread has reached ApStop; the 200 ms sleep in Verdict gives the
  // stop time to get there before the rescan starts.
  monitor.stopping = true;
  // Waits at most 6000 steps of 10 ms, about a minute, and leaves early once ApStop returns.
  for (int i = 0; i < 6000 && !stopped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!stopped) {
    // Nothing can end the wait: report and leave.
    ADD_FAILURE() << "ApStop and the protection worker wait for each other";
    // The stopper thread cannot be joined here, and destroying it unjoined would terminate the
    // process. _Exit skips destructors and does not promise to flush streams, so the failure text
    // is flushed first.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  stopper.join();
  EXPECT_TRUE(stop_err.ok()) << stop_err.Text();
  EXPECT_TRUE(monitor.rescanned);
  EXPECT_FALSE(plugin->IsApRunning());
  plugin->Close();
  (*store)->Close();
}

}  // namespace
}  // namespace tavro::services
