// The scan plugin over one tree of small files, every figure beside its
// floor in the same run:
//   - a first scan (every file through the engine) and an unchanged rescan
//     (every file a clean-cache hit), beside the platform walker reading
//     each entry's information on the same tree (the walk+stat floor);
//   - on-access decisions: a cached clean file, an uncached small file, and
//     eight threads asking for one path at once, with p50 and p99.
//
// The tree is generated once under /tmp/tavro-plugin-bench and kept (its
// files must be older than the caches' settle time). TAVRO_PLUGIN_BENCH_FILES
// sets its size (default 100000 files of 1 KiB in folders of 1000).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "core/log/service.h"
#include "core/platform/fs_layer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/scan_visitor.h"

namespace tavro::services {
namespace {

struct Tree {
  std::string root;
  std::vector<std::string> files;
};

const Tree& Files() {
  static Tree* t = [] {
    auto* tree = new Tree;
    long count = 100000;
    if (const char* v = std::getenv("TAVRO_PLUGIN_BENCH_FILES"); v != nullptr && std::atol(v) > 0) {
      count = std::atol(v);
    }
    tree->root = base::Sprintf("/tmp/tavro-plugin-bench/small-%ld", count);
    const std::string done = tree->root + ".done";
    const bool exists = std::filesystem::exists(done);
    for (long i = 0; i < count; ++i) {
      const std::string dir = base::Sprintf("%s/d%03ld", tree->root.c_str(), i / 1000);
      const std::string file = base::Sprintf("%s/f%06ld.txt", dir.c_str(), i);
      if (!exists) {
        if (i % 1000 == 0) std::filesystem::create_directories(dir);
        std::string content = base::Sprintf("file %ld\n", i) + std::string(1000, 'a' + static_cast<char>(i % 26));
        std::ofstream(file, std::ios::binary) << content;
      }
      tree->files.push_back(file);
    }
    if (!exists) {
      std::ofstream(done) << "ok\n";
      // Older than the settle time before anything is learnt from them.
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    return tree;
  }();
  return *t;
}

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
  double scan_s = 0, floor_s = 0;
  for (auto _ : state) {
    if (!rescan) f.plugin->ap_cache().Reset();
    const double s = f.ScanSeconds(tree.root);
    scan_s += s;
    floor_s += WalkStatSeconds(tree.root);
    state.SetIterationTime(s);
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
