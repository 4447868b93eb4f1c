// Throughput of on-demand file-system scans with the stand-in scanner,
// beside the floor of reading the same files with as many threads; the
// peak memory of a scan; the cost of one engine progress callback.
//
// The trees are generated once under /tmp/tavro-scan-bench and kept.
// TAVRO_SCAN_BENCH_SMALL / TAVRO_SCAN_BENCH_LARGE set their file counts
// (defaults 100000 files of 1 KiB and 1000 files of 1 MiB).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/base/dynamic_library.h"
#include "core/base/unique_fd.h"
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
  static Tree* t = new Tree(MakeTree("small", EnvCount("TAVRO_SCAN_BENCH_SMALL", 100000), 1024));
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

double MaxRssMb() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void ScanTree(benchmark::State& state, const Tree& tree) {
  const int pool = static_cast<int>(state.range(0));
  auto svc = Service::New(StandIn(pool), log::Logger());
  if (!svc.ok()) {
    state.SkipWithError(svc.error().Text().c_str());
    return;
  }
  ReadAll(tree, pool);  // warm the page cache for both sides
  const double rss_before = MaxRssMb();
  double scan_s = 0, floor_s = 0;
  int64_t files = 0;
  base::Context ctx;
  for (auto _ : state) {
    CountingVisitor v;
    auto t0 = std::chrono::steady_clock::now();
    base::Error err = (*svc)->ScanFs(ctx, kProfileOnDemand, pool, v, {tree.root});
    auto t1 = std::chrono::steady_clock::now();
    ReadAll(tree, pool);
    auto t2 = std::chrono::steady_clock::now();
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
  state.counters["floor_files/s"] = files_d * n / floor_s;
  state.counters["floor_MB/s"] = mb * n / floor_s;
  state.counters["ratio"] = scan_s / floor_s;  // scan time over floor time
  state.counters["peak_rss_MB"] = MaxRssMb();
  state.counters["rss_growth_MB"] = MaxRssMb() - rss_before;
  (*svc)->Close();
}

void BM_ScanFsSmallFiles(benchmark::State& state) { ScanTree(state, Small()); }
void BM_ScanFsLargeFiles(benchmark::State& state) { ScanTree(state, Large()); }

BENCHMARK(BM_ScanFsSmallFiles)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ScanFsLargeFiles)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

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
