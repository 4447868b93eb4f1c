// Clean-file cache figures, each beside its floor from the same run:
//   - a cached lookup (file information hit), p50/p99, beside lstat of the
//     same file, which every lookup is preceded by; goal p99 under 50 us;
//   - an uncached lookup of a 4 KiB file (content read and hashed), beside
//     open+read+close of the same file;
//   - resident memory of a filter holding 0, 100,000 and 2,000,000 keys
//     (a cache has two), beside the size of its saved record;
//   - two empty caches of 2,000,000 slots, as the agent holds them idle;
//   - the two persistent caches of an agent restarted after they learned
//     1,000,000 files each (both filters of both caches full to that many
//     keys, loaded from the record store), beside the same load from an
//     empty store.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "tavro/storage/fs_storage.h"
#include "tavro/services/cache/clean_cache_record.h"
#include "tavro/services/cache/clean_file_cache.h"
#include "tavro/services/cache/highway_hasher.h"
#include "tavro/services/cache/inverse_bloom_filter.h"

namespace tavro::services {
namespace {

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// CPU time of the calling thread: on a shared machine the wall time of a
// loop of system calls says more about the neighbours than about the loop.
int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

double RssMiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles Of(std::vector<int64_t>& samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) { return static_cast<double>(samples[static_cast<size_t>(q * (samples.size() - 1))]) / 1000.0; };
  return {at(0.50), at(0.99)};
}

// A folder of files a minute older than the cache's clock says, so that
// they are settled enough to be learned.
class Fixture {
 public:
  Fixture() : clock_(base::Time::FromUnixNanos(base::Clock::System().Now().UnixNanos() + 60'000'000'000)) {}
  std::string Make(const std::string& name, size_t size) {
    const std::string p = dir_.Path(name);
    base::testing::WriteFile(p, std::string(size, 'q'));
    return p;
  }
  base::FakeClock& clock() { return clock_; }

 private:
  base::testing::TempDir dir_{"tavro-fcc-bench"};
  base::FakeClock clock_;
};

template <typename Fn>
Percentiles Time(int n, Fn fn) {
  std::vector<int64_t> samples;
  samples.reserve(n);
  for (int i = 0; i < n; ++i) {
    const int64_t t0 = NowNs();
    fn();
    samples.push_back(NowNs() - t0);
  }
  return Of(samples);
}

void BM_CachedLookup(benchmark::State& state) {
  Fixture fx;
  CleanFileCache cache(CleanCacheType::kRealTime, 0, fx.clock());
  const std::string p = fx.Make("Users/someone/Documents/Projects/report-2026/notes-final.txt", 4096);
  struct stat st;
  ::lstat(p.c_str(), &st);
  if (cache.Set(p, st) != CacheInsertResult::kInserted) {
    state.SkipWithError("not learned");
    return;
  }
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const int64_t t0 = NowNs();
    auto r = cache.Get(p, st);
    const int64_t t1 = NowNs();
    if (!r.hit) state.SkipWithError("miss");
    if (samples.size() < samples.capacity()) samples.push_back(t1 - t0);
  }
  const Percentiles got = Of(samples);
  const Percentiles floor = Time(20000, [&] {
    struct stat s;
    benchmark::DoNotOptimize(::lstat(p.c_str(), &s));
  });
  state.counters["p50_us"] = got.p50;
  state.counters["p99_us"] = got.p99;
  state.counters["floor_lstat_p50_us"] = floor.p50;
  state.counters["floor_lstat_p99_us"] = floor.p99;
  state.counters["goal_p99_us"] = 50;
  state.SetLabel(Hasher256::BestTarget());
}
BENCHMARK(BM_CachedLookup)->Unit(benchmark::kMicrosecond);

void BM_UncachedSmallLookup(benchmark::State& state) {
  Fixture fx;
  CleanFileCache cache(CleanCacheType::kRealTime, 0, fx.clock());
  const std::string p = fx.Make("small.bin", 4096);
  struct stat st;
  ::lstat(p.c_str(), &st);
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const int64_t t0 = NowNs();
    auto r = cache.Get(p, st);
    const int64_t t1 = NowNs();
    if (r.hit || !r.token || !r.token->content) state.SkipWithError("expected a miss with a content key");
    if (samples.size() < samples.capacity()) samples.push_back(t1 - t0);
  }
  const Percentiles got = Of(samples);
  std::vector<char> buf(kCleanCacheBlockSize);
  const Percentiles floor = Time(20000, [&] {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
    ::close(fd);
  });
  state.counters["p50_us"] = got.p50;
  state.counters["p99_us"] = got.p99;
  state.counters["floor_read_p50_us"] = floor.p50;
  state.counters["floor_read_p99_us"] = floor.p99;
  state.SetLabel(Hasher256::BestTarget());
}
BENCHMARK(BM_UncachedSmallLookup)->Unit(benchmark::kMicrosecond);

// The cache's share of an unchanged rescan: lstat and a cached lookup per
// file of a tree of small files, beside lstat alone (the walk's floor).
// Goal for the whole rescan: within 2x of the walk+stat floor.
void BM_RescanHits(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture fx;
  CleanFileCache cache(CleanCacheType::kRealTime, 0, fx.clock());
  std::vector<std::string> files;
  for (int i = 0; i < n; ++i) {
    files.push_back(fx.Make("d" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt", 64 + i % 2000));
    struct stat st;
    ::lstat(files.back().c_str(), &st);
    if (cache.Set(files.back(), st) != CacheInsertResult::kInserted) {
      state.SkipWithError("not learned");
      return;
    }
  }
  int64_t with_cache = 0, floor = 0, cpu_with_cache = 0, cpu_floor = 0;
  for (auto _ : state) {
    const int64_t c0 = ThreadCpuNs();
    int64_t t0 = NowNs();
    for (const auto& p : files) {
      struct stat st;
      ::lstat(p.c_str(), &st);
      if (!cache.Get(p, st).hit) state.SkipWithError("miss");
    }
    int64_t t1 = NowNs();
    const int64_t c1 = ThreadCpuNs();
    for (const auto& p : files) {
      struct stat st;
      benchmark::DoNotOptimize(::lstat(p.c_str(), &st));
    }
    int64_t t2 = NowNs();
    const int64_t c2 = ThreadCpuNs();
    with_cache += t1 - t0;
    floor += t2 - t1;
    cpu_with_cache += c1 - c0;
    cpu_floor += c2 - c1;
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["rescan_ms"] = static_cast<double>(with_cache) / iters / 1e6;
  state.counters["floor_lstat_ms"] = static_cast<double>(floor) / iters / 1e6;
  state.counters["ratio_to_floor"] = floor ? static_cast<double>(with_cache) / static_cast<double>(floor) : 0;
  state.counters["cpu_ratio_to_floor"] =
      cpu_floor ? static_cast<double>(cpu_with_cache) / static_cast<double>(cpu_floor) : 0;
  state.counters["goal_ratio"] = 2;
}
BENCHMARK(BM_RescanHits)->Arg(20'000)->Unit(benchmark::kMillisecond);

// One filter of the persistent caches' capacity holding `keys` keys.
void BM_FilterMemory(benchmark::State& state) {
  const uint64_t keys = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    const double before = RssMiB();
    InverseBloomFilter f(CleanFileCache::kDefaultCapacity);
    const double empty = RssMiB();
    std::mt19937_64 rng(7);
    for (uint64_t i = 0; i < keys; ++i) {
      FilterKey k;
      for (size_t w = 0; w < k.size(); w += 8) {
        const uint64_t v = rng();
        std::memcpy(k.data() + w, &v, 8);
      }
      f.Add(k);
    }
    const double full = RssMiB();
    CacheRecordWriter w({0, CacheFilterRole::kInfo, 1, f.Capacity(), {"2026.12.17.0815", "4.2.1"}});
    const int64_t t0 = NowNs();
    f.ForEach([&w](const FilterKey& k) { w.Add(k); });
    const std::string saved = w.Finish();
    const int64_t t1 = NowNs();
    state.counters["keys_held"] = static_cast<double>(f.Count());
    state.counters["rss_MiB"] = full - before;
    state.counters["floor_empty_rss_MiB"] = empty - before;
    state.counters["saved_MiB"] = static_cast<double>(saved.size()) / (1024.0 * 1024.0);
    state.counters["save_encode_ms"] = static_cast<double>(t1 - t0) / 1e6;
    state.counters["bytes_per_key"] = f.Count() ? (full - empty) * 1024 * 1024 / static_cast<double>(f.Count()) : 0;
  }
}
BENCHMARK(BM_FilterMemory)->Arg(0)->Arg(100'000)->Arg(2'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The two persistent caches of an idle agent: empty, two million slots each.
void BM_IdleCachesMemory(benchmark::State& state) {
  for (auto _ : state) {
    const double before = RssMiB();
    CleanFileCache rt(CleanCacheType::kRealTime, 0);
    CleanFileCache od(CleanCacheType::kOnDemand, 0);
    state.counters["rss_MiB"] = RssMiB() - before;
    state.counters["goal_idle_process_MiB"] = 64;
  }
}
BENCHMARK(BM_IdleCachesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Records of both persistent caches, each filter holding `files` keys, as an
// agent saves them at its stop; then the resident memory that loading them
// adds to a process, beside loading the same caches from an empty store.
void BM_RestartedCachesMemory(benchmark::State& state) {
  const uint64_t files = static_cast<uint64_t>(state.range(0));
  base::testing::TempDir dir;
  auto store = storage::NewFsStorage(dir.Path("store"), log::Logger()).value();
  auto empty_store = storage::NewFsStorage(dir.Path("empty"), log::Logger()).value();
  const CacheVersions versions{"2026.12.17.0815", "4.2.1"};
  std::mt19937_64 rng(11);
  std::vector<FilterKey> probes;
  for (CleanCacheType kind : {CleanCacheType::kRealTime, CleanCacheType::kOnDemand}) {
    const auto keys = CleanFileCache::StorageKeys(kind);
    const CacheFilterRole roles[2] = {CacheFilterRole::kInfo, CacheFilterRole::kContent};
    for (int i = 0; i < 2; ++i) {
      InverseBloomFilter f(CleanFileCache::kDefaultCapacity);
      while (f.Count() < files) {
        FilterKey k;
        for (size_t w = 0; w < k.size(); w += 8) {
          const uint64_t v = rng();
          std::memcpy(k.data() + w, &v, 8);
        }
        f.Add(k);
        if (probes.size() < 1000) probes.push_back(k);
      }
      CacheRecordWriter w({static_cast<int32_t>(kind), roles[i], CleanFileCache::HashKeyId(), f.Capacity(), versions});
      f.ForEach([&w](const FilterKey& k) { w.Add(k); });
      if (base::Error err = store->SaveRaw(storage::StoreType::kSvccfg, keys[i], w.Finish()); err) {
        state.SkipWithError(err.Text().c_str());
        return;
      }
    }
  }
  for (auto _ : state) {
    auto load = [](storage::Storage& from, uint64_t* count) {
      const double before = RssMiB();
      CleanFileCache rt(CleanCacheType::kRealTime, 0);
      CleanFileCache od(CleanCacheType::kOnDemand, 0);
      (void)rt.ReadFrom(from);
      (void)od.ReadFrom(from);
      *count = rt.InfoCount() + rt.ContentCount() + od.InfoCount() + od.ContentCount();
      return RssMiB() - before;
    };
    uint64_t loaded = 0, none = 0;
    const int64_t t0 = NowNs();
    const double rss = load(*store, &loaded);
    const int64_t t1 = NowNs();
    const double floor = load(*empty_store, &none);
    state.counters["keys_loaded"] = static_cast<double>(loaded);
    state.counters["rss_MiB"] = rss;
    state.counters["floor_empty_store_rss_MiB"] = floor;
    state.counters["load_ms"] = static_cast<double>(t1 - t0) / 1e6;
    state.counters["goal_idle_process_MiB"] = 64;
  }
}
BENCHMARK(BM_RestartedCachesMemory)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::services

BENCHMARK_MAIN();
