// The scan plugin over one tree of small files, every figure beside its
// floor in the same run:
//   - a first scan (every file through the engine) and an unchanged rescan
//     (every file a clean-cache hit), beside the platform walker reading
//     each entry's information on the same tree (the walk+stat floor);
//   - on-access decisions: a cached clean file, an uncached small file, and
//     eight threads asking for one path at once, with p50 and p99.
//
// The tree is the scan benchmarks' shared one (testing/small_tree.h).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "core/log/service.h"
#include "core/platform/fs_layer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/scan/testing/small_tree.h"
#include "tavro/services/scan_visitor.h"

namespace tavro::services {
namespace {

using testing::CpuSeconds;
using testing::EngineDirectSeconds;
using Tree = testing::SmallTree;

const Tree& Files() { return testing::SmallFiles(); }

class NullVisitor : public ScanVisitor {
 public:
  void OnEnd() override {}
  void OnStart() override {}
  void OnSummary(const ObjectCounts&) override {}
  void OnThreat(const ::services::ScanEvent&) override {}
};

class CleanMonitor : public ApActivityMonitor {
 public:
  std::pair<bool, int64_t> Filter(int64_t, const std::string&, uint64_t) override { return {false, 0}; }
  int64_t Verdict(const ::services::ApEvent&) override { return 2; }
};

// Resident memory of this process in MiB, from /proc.
double RssMib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Fixture {
  double rss_loaded_mib = 0;
  log::Service log;
  std::unique_ptr<ScanPluginImpl> plugin;
  CleanMonitor monitor;
  std::string watched = "/tmp/tavro-plugin-bench/watched";

  Fixture() {
    log = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 3, "", 0, 0, 0}}).value();
    scan::Config sc;
    sc.on_demand_pool_size = 1;
    sc.on_access_pool_size = 8;
    sc.max_file_size = int64_t{1} << 30;
    sc.sdk.lib = qxscan::qxtest::LibPath();
    sc.sdk.client_id = qxscan::qxtest::kClientId;
    ap::Config ac;
    ac.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libhastrel_double.dylib";
    std::filesystem::create_directories(watched);
    ac.test_source = watched;
    plugin = ScanPluginImpl::New(sc, ac, nullptr, log, nullptr).value();
    if (base::Error err = plugin->SwitchDb(qxscan::qxtest::SampleDefs()); err) std::abort();
    if (base::Error err = plugin->ApStart(&monitor); err) std::abort();
    rss_loaded_mib = RssMib();
  }
  ~Fixture() { plugin->Close(); }

  double ScanSeconds(const std::string& root) {
    base::Context ctx;
    ::services::ScanCreateRequest_Options none;  // the real-time cache
    auto t0 = std::chrono::steady_clock::now();
    auto ch = plugin->Scan(&ctx, ::services::Custom, ::services::Skip, &none, {root}, std::make_shared<NullVisitor>());
    if (!ch.ok()) std::abort();
    while ((*ch)->Receive()) {
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

double WalkStatSeconds(const std::string& root) {
  platform::FsLayer fs({});
  platform::WalkOptions opts;
  opts.stat = true;
  auto ctx = base::Context::Background();
  auto t0 = std::chrono::steady_clock::now();
  auto stream = fs.Walk(ctx, root, nullptr, opts);
  int64_t n = 0;
  while (auto e = (*stream)->Next()) {
    benchmark::DoNotOptimize(e->Info());
    ++n;
  }
  benchmark::DoNotOptimize(n);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Arg 0: first scan (caches emptied before each); 1: unchanged rescan.
void BM_PluginScan(benchmark::State& state) {
  const Tree& tree = Files();
  Fixture& f = F();
  const bool rescan = state.range(0) == 1;
  if (rescan) f.ScanSeconds(tree.root);
  double scan_s = 0, floor_s = 0, scan_cpu = 0, engine_s = 0, engine_cpu = 0;
  for (auto _ : state) {
    if (!rescan) f.plugin->ap_cache().Reset();
    const double cpu0 = CpuSeconds();
    const double s = f.ScanSeconds(tree.root);
    scan_cpu += CpuSeconds() - cpu0;
    scan_s += s;
    floor_s += WalkStatSeconds(tree.root);
    if (!rescan) {
      double cpu = 0;
      engine_s += EngineDirectSeconds(tree, &cpu);
      engine_cpu += cpu;
    }
    state.SetIterationTime(s);
  }
  if (!rescan) {
    // Goals for the first scan: at least 0.8 of the engine's own speed on
    // one thread, at most 1.3 times its CPU per file.
    state.counters["engine_ratio"] = engine_s / scan_s;
    state.counters["cpu_ratio"] = scan_cpu / engine_cpu;
    state.counters["scan_cpu_us/file"] = scan_cpu * 1e6 / (static_cast<double>(tree.files.size()) * static_cast<double>(state.iterations()));
    state.counters["engine_cpu_us/file"] = engine_cpu * 1e6 / (static_cast<double>(tree.files.size()) * static_cast<double>(state.iterations()));
  }
  const double files = static_cast<double>(tree.files.size()) * static_cast<double>(state.iterations());
  state.counters["files/s"] = files / scan_s;
  state.counters["walk_stat_floor_files/s"] = files / floor_s;
  state.counters["scan_over_floor_time"] = scan_s / floor_s;  // goal for the rescan: at most 2
  // The engine loaded, protection running, caches as the scans left them.
  state.counters["rss_loaded_empty_MiB"] = f.rss_loaded_mib;
  state.counters["rss_now_MiB"] = RssMib();
}
BENCHMARK(BM_PluginScan)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Arg 0: one cached clean file; 1: a different uncached small file each time.
void BM_OnAccess(benchmark::State& state) {
  const Tree& tree = Files();
  Fixture& f = F();
  const bool cached = state.range(0) == 0;
  const std::string& hot = tree.files[0];
  f.plugin->OnAccessRequest(1, hot, 0, 1024);
  if (!cached) f.plugin->ap_cache().Reset();
  std::vector<double> us;
  size_t i = 1;
  for (auto _ : state) {
    const std::string& path = cached ? hot : tree.files[i++ % tree.files.size()];
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.plugin->OnAccessRequest(1, path, 0, 1024));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!cached && i % tree.files.size() == 0) f.plugin->ap_cache().Reset();
  }
  Percentiles(state, us);
}
BENCHMARK(BM_OnAccess)->Arg(0)->Arg(1)->Iterations(20000);

// Eight threads each asking for its own uncached small files at once, beside
// the floor: the same threads opening and reading as many other files of
// the tree. p50 and p99 per thread, averaged over the threads.
void BM_OnAccessUncachedEightThreads(benchmark::State& state) {
  const Tree& tree = Files();
  Fixture& f = F();
  if (state.thread_index() == 0) f.plugin->ap_cache().Reset();
  const size_t n = tree.files.size();
  size_t i = static_cast<size_t>(state.thread_index()) * (n / 16);
  std::vector<double> us, floor_us, runnable_us, on_cpu_or_blocked_us;
  std::vector<char> buf(65536);
  // Time this thread spent runnable but without a CPU (the scheduler's own
  // count): on a busy machine, what of a request's latency is the machine's.
  const std::string schedstat = "/proc/self/task/" + std::to_string(::gettid()) + "/schedstat";
  auto runnable_ns = [&] {
    std::ifstream in(schedstat);
    double run = 0, wait = 0;
    in >> run >> wait;
    return wait;
  };
  for (auto _ : state) {
    const std::string& path = tree.files[i % n];
    const std::string& other = tree.files[(i + n / 2) % n];
    ++i;
    const double w0 = runnable_ns();
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.plugin->OnAccessRequest(1, path, 0, 1024));
    auto t1 = std::chrono::steady_clock::now();
    const double w1 = runnable_ns();
    runnable_us.push_back((w1 - w0) / 1e3);
    on_cpu_or_blocked_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() - (w1 - w0) / 1e3);
    {
      base::UniqueFd fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
      while (fd.valid() && ::read(fd.get(), buf.data(), buf.size()) > 0) {
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto pct = [](std::vector<double>& v, size_t p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, v.size() * p / 100)];
  };
  auto avg = [](double x) { return benchmark::Counter(x, benchmark::Counter::kAvgThreads); };
  state.counters["p50_us"] = avg(pct(us, 50));
  state.counters["p99_us"] = avg(pct(us, 99));  // goal: under 1000
  state.counters["floor_p50_us"] = avg(pct(floor_us, 50));
  state.counters["floor_p99_us"] = avg(pct(floor_us, 99));
  state.counters["runnable_p99_us"] = avg(pct(runnable_us, 99));
  // Each request's latency less its wait for a CPU: the agent's own part
  // (its work and its waits on other threads).
  state.counters["p99_less_runnable_us"] = avg(pct(on_cpu_or_blocked_us, 99));
}
BENCHMARK(BM_OnAccessUncachedEightThreads)->Threads(8)->Iterations(2000)->UseRealTime();

// Eight threads asking for one uncached path at once: one scan serves them.
void BM_OnAccessOnePathEightThreads(benchmark::State& state) {
  const Tree& tree = Files();
  Fixture& f = F();
  static std::mutex mu;
  static std::vector<double> all;
  std::vector<double> us;
  size_t i = 0;
  for (auto _ : state) {
    const std::string& path = tree.files[(i++ * 7919) % tree.files.size()];
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f.plugin->OnAccessRequest(1, path, 0, 1024));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::lock_guard lock(mu);
  all.insert(all.end(), us.begin(), us.end());
  if (state.thread_index() == 0) {
    const int64_t before = ApDupScanHits().load();
    (void)before;
    Percentiles(state, all);
    state.counters["shared_results"] = static_cast<double>(ApDupScanHits().load());
    all.clear();
  }
}
BENCHMARK(BM_OnAccessOnePathEightThreads)->Threads(8)->Iterations(2000);

}  // namespace
}  // namespace tavro::services

BENCHMARK_MAIN();
