// Cost of one on-access request on the agent's side: the scan callback that
// the library calls, the registry lookup, the path policy and the caller's
// callback (which answers at once), with 0, 10 and 1,000 protected folders,
// on 1 and 10 threads. Each request is timed alone; p50 and p99 are per
// thread, averaged over the threads.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/ap/service.h"
#include "core/ap/testing/double_control.h"
#include "core/ap/testing/root.h"

namespace tavro::ap {

std::map<int, std::unique_ptr<Service>>& Services() {
  static auto* m = new std::map<int, std::unique_ptr<Service>>();
  return *m;
}
std::map<int, intptr_t>& Contexts() {
  static auto* m = new std::map<int, intptr_t>();
  return *m;
}

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

void BM_Verdict(benchmark::State& state) {
  const int protected_count = static_cast<int>(state.range(0));
  void* ctx = reinterpret_cast<void*>(Contexts()[protected_count]);
  // Typical requests: outside every protected folder, so the whole policy
  // check runs and the caller's callback answers.
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    paths.push_back("/Users/someone/Documents/Projects/p" + std::to_string(i) + "/notes.txt");
  }
  std::vector<int64_t> samples;
  samples.reserve(1 << 20);
  size_t i = 0;
  for (auto _ : state) {
    char* p = paths[i++ & 63].data();
    const int64_t t0 = NowNs();
    uint32_t v = goApScanCallback(0, 501, p, nullptr, i, 4096, 0, 0, 0, ctx);
    const int64_t t1 = NowNs();
    benchmark::DoNotOptimize(v);
    if (samples.size() < samples.capacity()) samples.push_back(t1 - t0);
  }
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) { return static_cast<double>(samples[static_cast<size_t>(q * (samples.size() - 1))]); };
    state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  }
}

}  // namespace tavro::ap

int main(int argc, char** argv) {
  using tavro::ap::Config;
  using tavro::ap::Service;
  using tavro::ap::Contexts;
  using tavro::ap::Services;
  using tavro::ap::BM_Verdict;
  namespace testing = tavro::ap::testing;
  std::string why;
  if (!testing::EnsureRoot(&why)) {
    std::fprintf(stderr, "skipped: %s\n", why.c_str());
    return 0;
  }
  testing::DoubleControl ctl;
  if (!ctl.ok()) {
    std::fprintf(stderr, "%s\n", ctl.error().c_str());
    return 1;
  }
  for (int n : {0, 10, 1000}) {
    Config c;
    c.sdk.lib = testing::DoublePath();
    for (int k = 0; k < n; ++k) c.protect.protected_paths.push_back("/Protected/Area" + std::to_string(k) + "/Data");
    auto svc = Service::New(c, tavro::log::Logger());
    if (!svc.ok()) {
      std::fprintf(stderr, "service: %s\n", svc.error().Text().c_str());
      return 1;
    }
    if (auto err = (*svc)->StartNotify([](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t { return 0; });
        err) {
      std::fprintf(stderr, "start: %s\n", err.Text().c_str());
      return 1;
    }
    Contexts()[n] = reinterpret_cast<intptr_t>(ctl.context());
    // The double keeps one scanner connection: drop it behind the source's
    // back so the next service connects with its own id. The source stays
    // active and the benchmark calls the scan callback directly.
    ctl.set_connected(false);
    Services()[n] = std::move(svc.value());
  }
  benchmark::Initialize(&argc, argv);
  for (int n : {0, 10, 1000}) {
    for (int threads : {1, 10}) {
      benchmark::RegisterBenchmark(("BM_Verdict/protected:" + std::to_string(n)).c_str(), BM_Verdict)
          ->Arg(n)
          ->Threads(threads)
          ->UseRealTime();
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Services().clear();
  return 0;
}
