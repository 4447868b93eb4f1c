// The exclusion filter on a walk, each figure beside its floor in the same
// run:
//   BM_Walk/0     a walk of a tree of 2,000 files without any filter (the
//                 floor);
//   BM_Walk/1     the same walk through the exclusion filter holding 800
//                 wildcard exclusions of about 4 KiB each, none of which
//                 covers the tree;
//   BM_FilterPath the filter alone, per path, with the same exclusions.
// The counter "filter_us_per_path" of BM_Walk/1 is what the filter added to
// each path over the floor. The tree is made once under
// /tmp/tavro-exclusion-bench and kept.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "core/platform/fs_layer.h"
#include "tavro/services/settings/exclusions.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

constexpr int kFiles = 2000;
constexpr int kPatterns = 800;
constexpr size_t kPatternSize = 4000;

const std::string& Tree() {
  static const std::string* root = [] {
    auto* r = new std::string("/tmp/tavro-exclusion-bench/tree");
    const std::string done = *r + ".done";
    if (!std::filesystem::exists(done)) {
      for (int i = 0; i < kFiles; ++i) {
        const std::string dir = *r + "/d" + std::to_string(i / 100);
        if (i % 100 == 0) std::filesystem::create_directories(dir);
        std::ofstream(dir + "/file" + std::to_string(i) + ".txt") << i;
      }
      std::ofstream(done) << "ok\n";
    }
    return r;
  }();
  return *root;
}

struct Filter {
  base::testing::TempDir dir{"exclusion-bench"};
  std::unique_ptr<storage::Storage> store;
  std::shared_ptr<PathExclusions> local, cloud;
  std::shared_ptr<FnameExclusions> fnames;
  platform::FilterPath filter;

  Filter() {
    auto s = storage::NewFsStorage(dir.path(), log::Logger());
    if (!s.ok()) std::abort();
    store = std::move(*s);
    local = std::make_shared<PathExclusions>(store.get(), "excluded-path");
    cloud = std::make_shared<PathExclusions>(store.get(), "tcloud.excluded-path");
    fnames = std::make_shared<FnameExclusions>(store.get(), "tcloud.excluded-fname");
    // Long patterns full of "*", each beginning like the tree's paths so
    // that none is ruled out by its first characters.
    std::mt19937 rng(11);
    base::Error err = local->Change([&](PathExclusions::Map& m) {
      for (int i = 0; i < kPatterns; ++i) {
        std::string p = "/tmp/*";
        while (p.size() < kPatternSize) {
          const unsigned r = rng() % 8;
          p += r < 3 ? '*' : static_cast<char>('a' + rng() % 26);
        }
        p += "/zz";
        ExcludedPathInfo e;
        e.is_wildcard = true;
        e.ipath = p;
        m[p] = e;
      }
    });
    if (err) std::abort();
    filter = MakeExclusionFilter(local, cloud, fnames, {});
  }
};

Filter& F() {
  static Filter* f = new Filter;
  return *f;
}

int64_t Walk(const platform::FilterPath& filter) {
  platform::FsLayer fs({});
  auto ctx = base::Context::Background();
  auto stream = fs.Walk(ctx, Tree(), filter);
  int64_t n = 0;
  while (auto e = (*stream)->Next()) ++n;
  return n;
}

void BM_Walk(benchmark::State& state) {
  const bool filtered = state.range(0) == 1;
  const platform::FilterPath filter = filtered ? F().filter : nullptr;
  Walk(filter);  // warm: the file system's caches and the filter's states
  double walk_s = 0, floor_s = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    n = Walk(filter);
    auto t1 = std::chrono::steady_clock::now();
    (void)Walk(nullptr);
    auto t2 = std::chrono::steady_clock::now();
    walk_s += std::chrono::duration<double>(t1 - t0).count();
    floor_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double iters = static_cast<double>(state.iterations());
  state.counters["entries"] = static_cast<double>(n);
  state.counters["walk_ms"] = walk_s / iters * 1e3;
  state.counters["floor_ms"] = floor_s / iters * 1e3;
  state.counters["filter_us_per_path"] = (walk_s - floor_s) / iters / static_cast<double>(n) * 1e6;
}
BENCHMARK(BM_Walk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FilterPath(benchmark::State& state) {
  const platform::FilterPath& filter = F().filter;
  const std::string path = Tree() + "/d7/file712.txt";
  (void)filter(path, false);
  for (auto _ : state) benchmark::DoNotOptimize(filter(path, false));
}
BENCHMARK(BM_FilterPath)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavro::services

BENCHMARK_MAIN();
