// Sustained detections through the whole real-time path: accesses injected
// into the simulated kernel, the driver, the real libHastrel and its
// workers, the scan plugin on the stand-in engine, the real-time-protection
// manager with its default action (Quarantine), the real quarantine store
// and the stored detection history. One run injects kFiles reads of
// distinct infected files from kInjectors threads at once, as fast as the
// verdicts come back, and ends when every detection is recorded:
//   - detections_per_s: files judged, taken into quarantine and recorded per
//     second of the run; cpu_ms_per_detection: this process's CPU time (the
//     agent's side, injectors included) per detection;
//   - verdict_p50_us, verdict_p99_us, verdict_max_us: how long an access
//     waited for its verdict;
//   - floor_scans_per_s: the engine's on-access scan rate of the same file
//     with as many threads, through the same callback with a judge that
//     does nothing, measured in the same run.
//
// Needs root (the simulated kernel runs as root only). Files live under a
// fresh folder in /tmp, removed at the end.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/kpi/kauth.h"
#include "Kernel/kpi/sim_client.h"
#include "base/testing/subprocess.h"
#include "core/log/service.h"
#include "engine/qxscan/test_support.h"
#include "tavro/agent/ap_manager.h"
#include "tavro/agent/bench_monitors.h"
#include "tavro/services/history/stored_ap_history.h"
#include "tavro/services/plugins/quarantine_plugin_impl.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings/settings_store.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/storage.h"

namespace tavro::agent {
namespace {

constexpr int kFiles = 1000;
constexpr int kInjectors = 16;
constexpr const char* kBundle = "com.Quovane.iokit.av";

std::string Bin(const std::string& name) { return std::string(TAVRO_BIN_DIR) + "/" + name; }

double CpuSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// The stored history, counting what is saved so that the run can wait for
// the last record without walking the store.
class CountingHistory final : public services::ApHistory {
 public:
  explicit CountingHistory(std::unique_ptr<services::ApHistory> real) : real_(std::move(real)) {}
  void Close() override { real_->Close(); }
  base::Error Save(const ::services::ApEvent& ev) override {
    base::Error err = real_->Save(ev);
    std::lock_guard lock(mu_);
    if (ev.action() == ::services::Quarantine) ++quarantined_;
    cv_.notify_all();
    return err;
  }
  base::Error List(const services::ApEventVisitor& visit) override { return real_->List(visit); }
  base::Error Ids(const services::HistoryIdVisitor& visit) override { return real_->Ids(visit); }
  base::Result<::services::ApEvent> Get(const std::string& id) override { return real_->Get(id); }
  base::Error Delete(const std::string& id) override { return real_->Delete(id); }
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override { return real_->Prune(max_age); }

  // Waits until `n` detections were saved as quarantined; false after a
  // minute.
  bool WaitQuarantined(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return quarantined_ >= n; });
  }
  void Reset() {
    std::lock_guard lock(mu_);
    quarantined_ = 0;
  }

 private:
  std::unique_ptr<services::ApHistory> real_;
  std::mutex mu_;
  std::condition_variable cv_;
  int quarantined_ = 0;
};

struct Rig {
  bool ok = false;
  std::string dir;
  log::Service log;
  std::unique_ptr<storage::Storage> store;
  std::unique_ptr<services::SettingsStore> settings;
  std::unique_ptr<CountingHistory> history;
  std::unique_ptr<services::QuarantinePlugin> quarantine;
  services::testing::FakeCoreServices core;
  std::unique_ptr<services::ScanPluginImpl> plugin;
  std::unique_ptr<ApManager> manager;
  SwitchMonitor judge;
  InstantMonitor<kVerdictInfected> instant;
  int run = 0;

  Rig() {
    if (geteuid() != 0) {
      std::fprintf(stderr, "the simulated kernel runs as root only\n");
      return;
    }
    if (services::InitPackage()) return;
    char tmpl[] = "/tmp/tavro-ap-detection-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir = tmpl;
    setenv("QXKSIM_SOCKET", (dir + "/k.sock").c_str(), 1);
    setenv("QXKSIM_LOG", (dir + "/k.log").c_str(), 1);
    setenv("QX_KEXT_TOOLS_DIR", TAVRO_BIN_DIR, 1);
    unsetenv("QXKSIM_CLOCK_RATE");
    unsetenv("QXKSIM_CONFIG");
    if (base::testing::RunTool({Bin("kextload"), "-b", kBundle}) != 0) {
      std::fprintf(stderr, "kextload failed\n");
      return;
    }

    log = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 3, "", 0, 0, 0},
                                  log::ServiceConfig{"ap", "Stderr", 3, "", 0, 0, 0}})
              .value();
    store = storage::NewStorage(log, storage::Config{"fs", dir + "/store"}).value();
    settings = services::SettingsStore::Open(store.get(), log::Logger()).value();
    history = std::make_unique<CountingHistory>(services::NewApHistory(store.get(), log::Logger()).value());
    quarantine::Config qc;
    qc.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib";
    qc.folder = dir + "/qdb";
    std::filesystem::create_directories(qc.folder);
    auto q = services::NewQuarantinePlugin(qc, core.Activity(), log);
    if (!q.ok()) {
      std::fprintf(stderr, "quarantine: %s\n", q.error().Text().c_str());
      return;
    }
    quarantine = std::move(*q);
    core.settings = settings.get();
    core.ap_history = history.get();
    core.quarantine = quarantine.get();
    core.log = &log;

    // The agent's built-in sizes.
    scan::Config sc;
    sc.on_demand_pool_size = 4;
    sc.on_access_pool_size = 10;
    sc.max_file_size = int64_t{1} << 30;
    sc.sdk.lib = qxscan::qxtest::LibPath();
    sc.sdk.client_id = qxscan::qxtest::kClientId;
    ap::Config ac;
    ac.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libHastrel.dylib";
    ac.sdk.threads = 10;
    services::ScanPluginFactories factories;
    factories.full_disk_access = [] { return base::Error(); };
    auto p = services::ScanPluginImpl::New(sc, ac, settings.get(), log, nullptr, factories);
    if (!p.ok()) {
      std::fprintf(stderr, "scan plugin: %s\n", p.error().Text().c_str());
      return;
    }
    plugin = std::move(*p);
    if (base::Error err = plugin->SwitchDb(qxscan::qxtest::SampleDefs()); err) {
      std::fprintf(stderr, "definitions: %s\n", err.Text().c_str());
      return;
    }
    core.scan = plugin.get();
    auto m = ApManager::New(&core, ApManagerOptions{});
    if (!m.ok()) {
      std::fprintf(stderr, "manager: %s\n", m.error().Text().c_str());
      return;
    }
    manager = std::move(*m);
    judge.target = manager.get();
    if (base::Error err = plugin->ApStart(&judge); err) {
      std::fprintf(stderr, "protection: %s\n", err.Text().c_str());
      return;
    }
    ok = true;
  }

  ~Rig() {
    if (plugin) (void)plugin->ApStop();
    if (manager) manager->Close();
    if (plugin) plugin->Close();
    if (quarantine) quarantine->Close();
    if (store) store->Close();
    if (!dir.empty()) {
      base::testing::RunTool({Bin("kextunload"), "-b", kBundle});
      std::filesystem::remove_all(dir);
    }
  }

  // kFiles fresh infected files.
  std::vector<std::string> Files() {
    const std::string folder = dir + "/in" + std::to_string(run++);
    std::filesystem::create_directories(folder);
    std::vector<std::string> out;
    for (int i = 0; i < kFiles; ++i) {
      out.push_back(folder + "/e" + std::to_string(i) + ".com");
      std::ofstream(out.back(), std::ios::binary) << qxscan::qxtest::Eicar();
    }
    return out;
  }
};

// Made at the first run, ended after the last one: its simulated kernel
// must not outlive the program.
std::unique_ptr<Rig>& TheRig() {
  static std::unique_ptr<Rig> rig;
  return rig;
}

Rig& R() {
  if (!TheRig()) TheRig() = std::make_unique<Rig>();
  return *TheRig();
}

// One read of `path` as a process other than this one (which protection
// leaves alone) would do it; the wait for the verdict in microseconds.
double Inject(kpi::sim::SimClient& client, const std::string& path, pid_t as) {
  static const kpi::sim::InjectRequest blank{};
  auto r = std::make_unique<kpi::sim::InjectRequest>(blank);
  r->pid = as;
  r->ppid = 1;
  std::snprintf(r->proc_name, sizeof(r->proc_name), "writer");
  r->action = kpi::KAUTH_VNODE_READ_DATA;
  r->mount_kind = kpi::sim::kMountLocal;
  r->vnode_type = kpi::VREG;
  struct stat st {};
  ::stat(path.c_str(), &st);
  r->data_size = r->total_size = static_cast<uint64_t>(st.st_size);
  r->file_id = st.st_ino;
  r->fs_id = static_cast<uint32_t>(st.st_dev) | 1u;
  std::snprintf(r->path, sizeof(r->path), "%s", path.c_str());
  int32_t answer = 0;
  const auto t0 = std::chrono::steady_clock::now();
  (void)client.Inject(*r, &answer);
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ApDetectionsSustained(benchmark::State& state) {
  Rig& rig = R();
  if (!rig.ok) {
    state.SkipWithError("no rig (root, simulated kernel, engine)");
    return;
  }
  const pid_t as = getppid();
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<std::string> files = rig.Files();
    rig.history->Reset();
    // The new files may reuse the inodes of the last run's, whose denial
    // the kernel keeps: every access must reach the agent.
    (void)rig.plugin->ApFlushCache();
    state.ResumeTiming();

    std::vector<std::vector<double>> waits(kInjectors);
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kInjectors; ++t) {
      threads.emplace_back([&, t] {
        kpi::sim::SimClient client;
        if (!client.Connect(kpi::sim::SocketPath())) return;
        for (int i = t; i < kFiles; i += kInjectors) waits[t].push_back(Inject(client, files[i], as));
      });
    }
    for (auto& th : threads) th.join();
    const bool all = rig.history->WaitQuarantined(kFiles);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    if (!all) state.SkipWithError("not every detection was quarantined and recorded within a minute");

    // The floor: the engine's on-access scan of the same file through the
    // same callback, judged by a monitor that does nothing; a copy per
    // thread, so that no scan is shared.
    rig.judge.target = &rig.instant;
    std::vector<std::string> samples;
    for (int t = 0; t < kInjectors; ++t) {
      samples.push_back(rig.dir + "/floor" + std::to_string(t) + ".com");
      std::ofstream(samples.back(), std::ios::binary) << qxscan::qxtest::Eicar();
    }
    std::atomic<int> found{0};
    const auto f0 = std::chrono::steady_clock::now();
    std::vector<std::thread> scanners;
    for (int t = 0; t < kInjectors; ++t) {
      scanners.emplace_back([&, t] {
        for (int i = t; i < kFiles; i += kInjectors) {
          if (rig.plugin->OnAccessRequest(as, samples[t], 0, 68) == kVerdictInfected) found++;
        }
      });
    }
    for (auto& th : scanners) th.join();
    const double floor_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
    rig.judge.target = rig.manager.get();

    std::vector<double> all_waits;
    for (auto& w : waits) all_waits.insert(all_waits.end(), w.begin(), w.end());
    std::sort(all_waits.begin(), all_waits.end());
    auto pct = [&](int p) {
      return all_waits.empty() ? 0.0 : all_waits[std::min(all_waits.size() - 1, all_waits.size() * p / 100)];
    };
    state.counters["detections_per_s"] = kFiles / secs;
    state.counters["cpu_ms_per_detection"] = cpu * 1000 / kFiles;
    state.counters["verdict_p50_us"] = pct(50);
    state.counters["verdict_p99_us"] = pct(99);
    state.counters["verdict_max_us"] = all_waits.empty() ? 0.0 : all_waits.back();
    state.counters["floor_scans_per_s"] = found.load() / floor_secs;
    int left = 0;
    for (const auto& f : files) left += std::filesystem::exists(f);
    state.counters["files_left"] = left;
  }
}
BENCHMARK(BM_ApDetectionsSustained)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tavro::agent

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavro::agent::TheRig().reset();
  return 0;
}
