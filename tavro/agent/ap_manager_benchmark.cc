// On-access verdicts through the scan plugin's callback with the real
// real-time-protection manager as its judge, eight protection workers
// asking at once; p50 and p99 of each kind beside its floor from the same
// run:
//   - a cached clean file, beside a status query of that file (the least a
//     cache answer needs);
//   - an uncached clean file, beside opening and reading that file whole;
//   - a detection (primary action Skip, so the file stays), beside the same
//     request judged by a monitor that answers at once: the difference is
//     what the manager's filter, verdict and hand-off cost.
//
// Files live under /tmp/tavro-ap-bench and are rebuilt on every run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/log/service.h"
#include "engine/qxscan/test_support.h"
#include "tavro/agent/ap_manager.h"
#include "tavro/agent/bench_monitors.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings/settings_store.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/storage.h"

namespace tavro::agent {
namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 2000;
const std::string kRoot = "/tmp/tavro-ap-bench";

struct Fixture {
  log::Service log;
  std::unique_ptr<storage::Storage> store;
  std::unique_ptr<services::SettingsStore> settings;
  services::FakeApHistory history;
  services::testing::FakeCoreServices core;
  std::unique_ptr<services::ScanPluginImpl> plugin;
  std::unique_ptr<ApManager> manager;
  InstantMonitor<kVerdictDenied> instant;
  SwitchMonitor judge;
  std::vector<std::string> clean;     // one per request of the uncached run
  std::vector<std::string> infected;  // one per thread

  Fixture() {
    if (services::InitPackage()) std::abort();
    std::filesystem::remove_all(kRoot);
    std::filesystem::create_directories(kRoot + "/clean");
    std::filesystem::create_directories(kRoot + "/infected");
    std::filesystem::create_directories(kRoot + "/watched");
    for (int i = 0; i < kThreads * kPerThread; ++i) {
      clean.push_back(base::Sprintf("%s/clean/f%06d.txt", kRoot.c_str(), i));
      std::ofstream(clean.back(), std::ios::binary) << base::Sprintf("file %d\n", i) << std::string(1000, 'a' + i % 26);
    }
    for (int t = 0; t < kThreads; ++t) {
      infected.push_back(base::Sprintf("%s/infected/e%d.com", kRoot.c_str(), t));
      std::ofstream(infected.back(), std::ios::binary) << qxscan::qxtest::Eicar();
    }
    // Clean files are learnt only once they are older than the settle time.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    log = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 3, "", 0, 0, 0},
                                  log::ServiceConfig{"ap", "Stderr", 3, "", 0, 0, 0}})
              .value();
    store = storage::NewStorage(log, storage::Config{"fs", kRoot + "/store"}).value();
    settings = services::SettingsStore::Open(store.get(), log::Logger()).value();
    ::services::ApOptions o;
    o.set_primaryaction(::services::Skip);
    o.set_secondaryaction(::services::Skip);
    o.set_notifyon(false);
    if (settings->SetApOptions(services::AclLocalSecurityContext(), o)) std::abort();
    core.settings = settings.get();
    core.ap_history = &history;
    core.log = &log;

    scan::Config sc;
    sc.on_demand_pool_size = 1;
    sc.on_access_pool_size = kThreads;
    sc.max_file_size = int64_t{1} << 30;
    sc.sdk.lib = qxscan::qxtest::LibPath();
    sc.sdk.client_id = qxscan::qxtest::kClientId;
    ap::Config ac;
    ac.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libhastrel_double.dylib";
    ac.test_source = kRoot + "/watched";
    plugin = services::ScanPluginImpl::New(sc, ac, nullptr, log, nullptr).value();
    if (plugin->SwitchDb(qxscan::qxtest::SampleDefs())) std::abort();
    core.scan = plugin.get();
    ApManagerOptions mo;
    mo.post_workers = 2;
    manager = ApManager::New(&core, mo).value();
    judge.target = manager.get();
    if (base::Error err = plugin->ApStart(&judge); err) {
      fprintf(stderr, "protection: %s\n", err.Text().c_str());
      std::abort();
    }
  }
  ~Fixture() {
    (void)plugin->ApStop();
    manager->Close();
    plugin->Close();
  }
  void Judge(services::ApActivityMonitor* m) { judge.target = m; }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

// Runs `op(thread, i)` kPerThread times on each of kThreads threads started
// together; the latency of every call in microseconds.
std::vector<double> Run(const std::function<void(int, int)>& op) {
  std::vector<std::vector<double>> per(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready++;
      while (ready.load() < kThreads) std::this_thread::yield();
      per[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        op(t, i);
        per[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<double> all;
  for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

void Report(benchmark::State& state, const std::vector<double>& us, const std::vector<double>& floor) {
  auto pct = [](const std::vector<double>& v, int p) { return v[std::min(v.size() - 1, v.size() * p / 100)]; };
  state.counters["p50_us"] = pct(us, 50);
  state.counters["p99_us"] = pct(us, 99);
  state.counters["floor_p50_us"] = pct(floor, 50);
  state.counters["floor_p99_us"] = pct(floor, 99);
}

void StatFloor(const std::string& path) {
  struct stat st;
  benchmark::DoNotOptimize(::stat(path.c_str(), &st));
}

void ReadFloor(const std::string& path) {
  char buf[4096];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

void BM_ApCachedClean(benchmark::State& state) {
  Fixture& f = F();
  f.Judge(f.manager.get());
  const std::string& hot = f.clean[0];
  f.plugin->OnAccessRequest(1, hot, 0, 1024);
  for (auto _ : state) {
    auto us = Run([&](int, int) { benchmark::DoNotOptimize(f.plugin->OnAccessRequest(1, hot, 0, 1024)); });
    auto floor = Run([&](int, int) { StatFloor(hot); });
    Report(state, us, floor);
  }
}
BENCHMARK(BM_ApCachedClean)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ApUncachedClean(benchmark::State& state) {
  Fixture& f = F();
  f.Judge(f.manager.get());
  for (auto _ : state) {
    f.plugin->ap_cache().Reset();
    auto us = Run([&](int t, int i) {
      benchmark::DoNotOptimize(f.plugin->OnAccessRequest(1, f.clean[t * kPerThread + i], 0, 1024));
    });
    auto floor = Run([&](int t, int i) { ReadFloor(f.clean[t * kPerThread + i]); });
    Report(state, us, floor);
  }
}
BENCHMARK(BM_ApUncachedClean)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ApDetection(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    f.Judge(&f.instant);
    auto floor = Run([&](int t, int) { benchmark::DoNotOptimize(f.plugin->OnAccessRequest(1, f.infected[t], 0, 68)); });
    f.Judge(f.manager.get());
    auto us = Run([&](int t, int) { benchmark::DoNotOptimize(f.plugin->OnAccessRequest(1, f.infected[t], 0, 68)); });
    Report(state, us, floor);
    state.counters["recorded"] = static_cast<double>(f.history.size());
    state.counters["broadcasts_dropped"] = static_cast<double>(f.manager->DroppedBroadcasts());
  }
}
BENCHMARK(BM_ApDetection)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::agent

BENCHMARK_MAIN();
