// Throughput of on-demand file-system scans with the stand-in scanner,
// beside two floors measured in the same run: reading the same files with
// as many threads, and the stand-in engine called directly through its C
// entry points on every file (one instance per thread, the same number of
// threads as the pool). Also the peak memory of a scan and the cost of one
// engine progress callback.
//
// The trees are generated once under /tmp/tavro-scan-bench and kept.
// TAVRO_SCAN_BENCH_SMALL / TAVRO_SCAN_BENCH_LARGE set their file counts
// (defaults 100000 files of 1 KiB and 1000 files of 1 MiB), and
// TAVRO_SCAN_BENCH_SMALL_SIZE the size of the small files in bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/dynamic_library.h"
#include "base/unique_fd.h"
#include "core/log/logger.h"
#include "core/scan/bridge.h"
#include "core/scan/scanner.h"
#include "core/scan/service.h"

namespace tavro::scan {
namespace {

constexpr const char* kClientId = "01234567-89AB-CDEF-0123-456789ABCDEF";

struct Tree {
  std::string root;
  std::vector<std::string> files;
  int64_t bytes = 0;
};

long EnvCount(const char* name, long def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : def;
}

// Files spread over folders of 1000, contents varied so the matcher works.
Tree MakeTree(const std::string& name, long count, size_t size) {
  Tree t;
  t.root = base::Sprintf("/tmp/tavro-scan-bench/%s-%ld-%zu", name.c_str(), count, size);
  const std::string done = t.root + ".done";
  const bool exists = std::filesystem::exists(done);
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>("abcdefghij klmnop\n"[i % 18]);
  for (long i = 0; i < count; ++i) {
    const std::string dir = base::Sprintf("%s/d%03ld", t.root.c_str(), i / 1000);
    const std::string file = base::Sprintf("%s/f%06ld.txt", dir.c_str(), i);
    if (!exists) {
      if (i % 1000 == 0) std::filesystem::create_directories(dir);
      std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    }
    t.files.push_back(file);
    t.bytes += static_cast<int64_t>(size);
  }
  if (!exists) std::ofstream(done) << "ok\n";
  return t;
}

const Tree& Small() {
  static Tree* t = new Tree(MakeTree("small", EnvCount("TAVRO_SCAN_BENCH_SMALL", 100000),
                                    static_cast<size_t>(EnvCount("TAVRO_SCAN_BENCH_SMALL_SIZE", 1024))));
  return *t;
}
const Tree& Large() {
  static Tree* t = new Tree(MakeTree("large", EnvCount("TAVRO_SCAN_BENCH_LARGE", 1000), 1 << 20));
  return *t;
}

// Reads every file of the tree whole with `threads` threads, as the engine
// reads them (64 KiB blocks).
void ReadAll(const Tree& t, int threads) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      std::vector<char> buf(65536);
      for (size_t k; (k = next.fetch_add(1)) < t.files.size();) {
        base::UniqueFd fd(::open(t.files[k].c_str(), O_RDONLY | O_CLOEXEC));
        while (fd.valid() && ::read(fd.get(), buf.data(), buf.size()) > 0) {
        }
      }
    });
  }
  for (auto& th : pool) th.join();
}

class CountingVisitor : public FsActionVisitor {
 public:
  std::atomic<int64_t> files{0}, objects{0};
  void OnFileComplete(const std::string&, const struct stat&) override { ++files; }
  bool OnFileStart(const std::string&, const struct stat&, int) override { return true; }
  bool OnFilterPath(std::string_view, bool) override { return false; }
  void OnFolderStart(const std::string&, const struct stat&, int) override {}
  int OnObjectAction(const std::string&, const ObjectStatus&) override {
    ++objects;
    return kActionNone;
  }
  Options OnScanOptions() override { return kScanArchives | kScanEmails; }
};

Config StandIn(int pool) {
  Config c;
  c.on_demand_pool_size = pool;
  c.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxscan.dylib";
  c.sdk.client_id = kClientId;
  c.sdk.plugins = std::string(TAVRO_SOURCE_DIR) + "/engine/qxscan/testdata/defs";
  c.max_file_size = int64_t{1} << 30;
  return c;
}

// Times a thread of the process went to sleep so far: hand-offs between
// threads that had to wake one. Preemptions by other programs are left out.
double Sleeps() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_nvcsw);
}

// CPU time of the whole process so far, in seconds.
double CpuSeconds() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

double MaxRssMb() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// The engine alone: its C entry points resolved from the library, one
// instance per thread, every file of the tree scanned once. The floor the
// service's own cost is measured against.
class EngineDirect {
 public:
  EngineDirect() {
    auto dl = base::DynamicLibrary::Open(std::string(TAVRO_LIB_DIR) + "/libqxscan.dylib");
    if (!dl.ok()) return;
    dl_ = std::move(*dl);
    init_ = dl_->Function<fnThreatScanner_InitializeEx>("ThreatScanner_InitializeEx");
    create_ = dl_->Function<fnThreatScanner_CreateInstance>("ThreatScanner_CreateInstance");
    scan_ = dl_->Function<fnThreatScanner_ScanObject>("ThreatScanner_ScanObject");
    destroy_ = dl_->Function<fnThreatScanner_DestroyInstance>("ThreatScanner_DestroyInstance");
    if (!init_ || !create_ || !scan_ || !destroy_) return;
    params_.nStructSize = sizeof(InitializeParams);
    params_.szQxncClientId = kClientId;
    const std::string defs = std::string(TAVRO_SOURCE_DIR) + "/engine/qxscan/testdata/defs";
    ok_ = init_(defs.c_str(), nullptr, nullptr, &params_) == QXSCAN_OK;
  }
  bool ok() const { return ok_; }

  // Seconds to scan every file of `t` with `threads` threads.
  double Run(const Tree& t, int threads) {
    std::vector<HTHREATSCANNER> inst(static_cast<size_t>(threads));
    for (auto& h : inst) create_(&h);
    std::atomic<size_t> next{0};
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
      pool.emplace_back([&, h = inst[static_cast<size_t>(i)]] {
        for (size_t k; (k = next.fetch_add(1)) < t.files.size();) {
          int32_t status = 0, threat = 0;
          int64_t bytes = 0;
          const char* p = t.files[k].c_str();
          scan_(h, QXSCAN_OBJECT_FILE, p, 0, &status, &threat, &bytes, 0, p);
        }
      });
    }
    for (auto& th : pool) th.join();
    auto t1 = std::chrono::steady_clock::now();
    for (auto& h : inst) destroy_(h);
    return std::chrono::duration<double>(t1 - t0).count();
  }

 private:
  std::unique_ptr<base::DynamicLibrary> dl_;
  fnThreatScanner_InitializeEx init_ = nullptr;
  fnThreatScanner_CreateInstance create_ = nullptr;
  fnThreatScanner_ScanObject scan_ = nullptr;
  fnThreatScanner_DestroyInstance destroy_ = nullptr;
  InitializeParams params_{};
  bool ok_ = false;
};

// Args: pool size, parallelism factor. The engine floor runs with as many
// threads as the pool has workers.
void ScanTree(benchmark::State& state, const Tree& tree) {
  const int pool = static_cast<int>(state.range(0));
  const int factor = static_cast<int>(state.range(1));
  auto svc = Service::New(StandIn(pool), log::Logger());
  if (!svc.ok()) {
    state.SkipWithError(svc.error().Text().c_str());
    return;
  }
  EngineDirect engine;
  if (!engine.ok()) {
    state.SkipWithError("engine entry points missing");
    return;
  }
  ReadAll(tree, pool);  // warm the page cache for every side
  const double rss_before = MaxRssMb();
  double scan_s = 0, floor_s = 0, engine_s = 0, switches = 0, scan_cpu = 0, engine_cpu = 0;
  int64_t files = 0;
  base::Context ctx;
  for (auto _ : state) {
    CountingVisitor v;
    const double sw0 = Sleeps();
    const double cpu0 = CpuSeconds();
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = (*svc)->ScanFs(ctx, kProfileOnDemand, factor, v, {tree.root});
    auto t1 = std::chrono::steady_clock::now();
    switches += Sleeps() - sw0;
    scan_cpu += CpuSeconds() - cpu0;
    ReadAll(tree, pool);
    auto t2 = std::chrono::steady_clock::now();
    const double cpu1 = CpuSeconds();
    engine_s += engine.Run(tree, pool);
    engine_cpu += CpuSeconds() - cpu1;
    if (err) state.SkipWithError(err.Text().c_str());
    files = v.files.load();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    scan_s += s;
    floor_s += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(s);
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(tree.bytes) / (1 << 20);
  const double files_d = static_cast<double>(tree.files.size());
  state.counters["files"] = static_cast<double>(files);
  state.counters["scan_files/s"] = files_d * n / scan_s;
  state.counters["scan_MB/s"] = mb * n / scan_s;
  state.counters["read_files/s"] = files_d * n / floor_s;
  state.counters["read_ratio"] = floor_s / scan_s;  // scan speed over the reading floor
  state.counters["engine_files/s"] = files_d * n / engine_s;
  state.counters["engine_ratio"] = engine_s / scan_s;  // scan speed over the engine alone
  // CPU time per file, every thread of the call included, beside the
  // engine's own: what the agent adds to each file whatever the machine's
  // load (idle threads polling for work count too).
  state.counters["scan_cpu_us/file"] = scan_cpu * 1e6 / (files_d * n);
  state.counters["engine_cpu_us/file"] = engine_cpu * 1e6 / (files_d * n);
  state.counters["cpu_ratio"] = scan_cpu / engine_cpu;  // goal: at most 1.3 with one file in flight
  // Cores the scan kept busy: one file in flight should keep about one.
  state.counters["scan_cores"] = scan_cpu / scan_s;
  state.counters["sleeps/file"] = switches / (files_d * n);
  state.counters["peak_rss_MB"] = MaxRssMb();
  state.counters["rss_growth_MB"] = MaxRssMb() - rss_before;
  (*svc)->Close();
}

void BM_ScanFsSmallFiles(benchmark::State& state) { ScanTree(state, Small()); }
void BM_ScanFsLargeFiles(benchmark::State& state) { ScanTree(state, Large()); }

// {pool, factor}: what the scan plugin passes (factor 1), and pools whose
// factor matches their size.
BENCHMARK(BM_ScanFsSmallFiles)
    ->Args({1, 1})
    ->Args({4, 1})
    ->Args({4, 4})
    ->Args({8, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_ScanFsLargeFiles)
    ->Args({1, 1})
    ->Args({8, 8})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// An idle service with both pools built: the CPU its threads use while
// nothing is scanned (every thread but the benchmark's), beside the same
// measure before the service existed. Arg: pool size.
// CPU time in seconds used so far by every thread of the process but the
// calling one (from the scheduler's own accounting, in nanoseconds).
double OtherThreadsCpuSeconds() {
  const std::string self = std::to_string(::gettid());
  double ns = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    if (t.path().filename() == self) continue;
    std::ifstream in(t.path() / "schedstat");
    double run = 0;
    if (in >> run) ns += run;
  }
  return ns / 1e9;
}

// CPU of the process's other threads over half a second of this one's
// sleep, in milliseconds per second.
double IdleCpuMsPerSecond() {
  const double cpu0 = OtherThreadsCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return (OtherThreadsCpuSeconds() - cpu0) * 1e3 / wall;
}

void BM_IdleService(benchmark::State& state) {
  const int pool = static_cast<int>(state.range(0));
  const double floor = IdleCpuMsPerSecond();
  Config c = StandIn(pool);
  c.on_access_pool_size = pool;
  auto svc = Service::New(c, log::Logger());
  if (!svc.ok()) {
    state.SkipWithError(svc.error().Text().c_str());
    return;
  }
  // Each worker has taken a file and gone back to waiting.
  {
    CountingVisitor v;
    base::Context ctx;
    for (int i = 0; i < 2 * pool; ++i) {
      (void)(*svc)->ScanFs(ctx, kProfileOnDemand, 1, v, {Small().files[static_cast<size_t>(i)]});
    }
  }
  double idle = 0;
  for (auto _ : state) idle += IdleCpuMsPerSecond();
  state.counters["idle_cpu_ms/s"] = idle / static_cast<double>(state.iterations());
  state.counters["floor_idle_cpu_ms/s"] = floor;  // the same sleep before the service existed
  state.counters["threads"] = static_cast<double>(std::distance(
      std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
  (*svc)->Close();
}
BENCHMARK(BM_IdleService)->Arg(4)->Iterations(3)->Unit(benchmark::kMillisecond);

// Uncached on-access scans of single small files, eight requests at once
// on a pool of eight (each thread its own files), with p50 and p99 per
// request (per thread, averaged over the threads), beside the floor: the
// same threads opening and reading as many other files of the tree.
void BM_OnAccessEightThreads(benchmark::State& state) {
  static Service* svc = [] {
    Config c = StandIn(1);
    c.on_access_pool_size = 8;
    return Service::New(c, log::Logger()).value().release();  // kept for every run
  }();
  const Tree& tree = Small();
  const size_t n = tree.files.size();
  size_t i = static_cast<size_t>(state.thread_index()) * (n / 16);
  std::vector<double> scan_us, floor_us;
  std::vector<char> buf(65536);
  CountingVisitor v;
  base::Context ctx;
  for (auto _ : state) {
    const std::string& path = tree.files[i % n];
    const std::string& other = tree.files[(i + n / 2) % n];
    ++i;
    auto t0 = std::chrono::steady_clock::now();
    (void)svc->ScanFs(ctx, kProfileOnAccess, 1, v, {path});
    auto t1 = std::chrono::steady_clock::now();
    {
      base::UniqueFd fd(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
      while (fd.valid() && ::read(fd.get(), buf.data(), buf.size()) > 0) {
      }
    }
    auto t2 = std::chrono::steady_clock::now();
    scan_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    floor_us.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  auto pct = [](std::vector<double>& us, size_t p) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0.0 : us[std::min(us.size() - 1, us.size() * p / 100)];
  };
  auto avg = [](double x) { return benchmark::Counter(x, benchmark::Counter::kAvgThreads); };
  state.counters["p50_us"] = avg(pct(scan_us, 50));
  state.counters["p99_us"] = avg(pct(scan_us, 99));  // goal: under 1000
  state.counters["floor_p50_us"] = avg(pct(floor_us, 50));
  state.counters["floor_p99_us"] = avg(pct(floor_us, 99));
}
BENCHMARK(BM_OnAccessEightThreads)->Threads(8)->Iterations(2000)->UseRealTime();

// One engine progress callback during a running scan: registry lookup,
// status record filled from the engine's record, the caller's callback.
// The probe library holds the scan open meanwhile.
void BM_ProgressCallback(benchmark::State& state) {
  auto probe = base::DynamicLibrary::Open(std::string(TAVRO_LIB_DIR) + "/libqxprobe.dylib");
  if (!probe.ok()) {
    state.SkipWithError("probe library missing");
    return;
  }
  auto holding = (*probe)->Function<int (*)()>("probe_holding");
  auto release = (*probe)->Function<void (*)()>("probe_release");
  (*probe)->Function<void (*)()>("probe_reset")();
  SdkConfig c;
  c.lib = (*probe)->Path();
  c.client_id = kClientId;
  c.plugins = "/defs";
  c.scan_timeout = std::chrono::hours(1);
  auto sdk = Sdk::New(c, log::Logger());
  auto scanner = (*sdk)->NewScanner(kProfileOnDemand);
  std::atomic<int64_t> seen{0};
  std::thread scan([&] {
    (*scanner)->ScanFile("/hold/bench", kScanArchives | kScanEmails,
                         [&](const std::string&, const ObjectStatus& st) {
                           seen += st.status.value;
                           return kActionNone;
                         });
  });
  while (holding() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ScanCbkParams p{};
  p.nStructSize = sizeof p;
  p.szObjectPath = "/Users/someone/Downloads/archive.zip";
  p.szParentContainers = "/Users/someone/Downloads/archive.zip";
  p.szInnerObject = "inner/file.bin";
  p.nScanStatus = 1;
  void* ctx = reinterpret_cast<void*>(static_cast<uintptr_t>((*scanner)->Id()));
  int32_t action = 0;
  for (auto _ : state) {
    goScanProgressCallback(&p, &action, ctx);
    benchmark::DoNotOptimize(action);
  }
  release();
  scan.join();
  (*scanner)->Close();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressCallback);

}  // namespace
}  // namespace tavro::scan

BENCHMARK_MAIN();
