// Permission messages through libVarrowin loaded by path, with a callback
// that answers at once, beside the floor of the same messages answered
// directly by plain clients of the in-process EndpointSecurity. Also the
// memory of 65,000 tracked processes beside the raw size of their records.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <vector>

#include "src/Varrowin/common/EndpointSecurityProcInfo.h"
#include "src/Varrowin/platform/es_simulator.h"
#include "src/Varrowin/testing/test_host.h"

namespace {

using tavro::es::EsSimulator;
using tavro::es::FileSpec;

constexpr int kBatch = 2000;

void Latencies(benchmark::State& state) {
  auto answers = EsSimulator::Get().Answers();
  std::vector<uint64_t> lat;
  lat.reserve(answers.size());
  for (auto& a : answers) lat.push_back(a.answered_at - a.delivered_at);
  if (lat.empty()) return;
  std::sort(lat.begin(), lat.end());
  state.counters["p50_us"] = static_cast<double>(lat[lat.size() / 2]) / 1000.0;
  state.counters["p99_us"] = static_cast<double>(lat[lat.size() * 99 / 100]) / 1000.0;
}

void RunBatches(benchmark::State& state, size_t receivers) {
  uint64_t answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EsSimulator::Get().Reset();
    state.ResumeTiming();
    for (int i = 0; i < kBatch; ++i) {
      EsSimulator::Get().Inject(tavro::es::MakeOpen(
          ES_ACTION_TYPE_AUTH, FileSpec{"/data/f", 0100644, static_cast<uint64_t>(i + 1), 77, 10}, FREAD));
    }
    if (!EsSimulator::Get().WaitIdle(std::chrono::milliseconds(60000))) state.SkipWithError("not answered");
    answered += EsSimulator::Get().Stats().answers;
  }
  Latencies(state);
  auto stats = EsSimulator::Get().Stats();
  if (stats.missed_deadlines != 0 || stats.duplicate_answers != 0) state.SkipWithError("missed or duplicate");
  state.SetItemsProcessed(static_cast<int64_t>(answered));
  state.counters["delivery_threads"] = static_cast<double>(receivers);
}

// Floor: clients that answer every open in their handler.
void BM_FloorDirectAnswer(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<es_client_t*> clients(n);
  for (auto& c : clients) {
    es_new_client(&c, [](es_client_t* client, const es_message_t* m) {
      es_respond_flags_result(client, m, static_cast<uint32_t>(m->event.open.fflag), false);
    });
    es_event_type_t t = ES_EVENT_TYPE_AUTH_OPEN;
    es_subscribe(c, &t, 1);
  }
  RunBatches(state, n);
  for (auto* c : clients) es_delete_client(c);
}
BENCHMARK(BM_FloorDirectAnswer)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

EktUmVerdict AllowAtOnce(const EktUmEvent*, void*) { return EKT_VERDICT_ALLOW; }

// The provider: one handle per delivery thread (each handle's file client
// receives every open), two workers each.
void BM_ProviderPermission(benchmark::State& state) {
  auto host = tavro::varrowin::TestHost::Load(std::string(TAVRO_LIB_DIR) + "/libVarrowin.dylib");
  if (!host.ok()) {
    state.SkipWithError(host.error().Text().c_str());
    return;
  }
  const auto& api = (*host)->api();
  size_t n = static_cast<size_t>(state.range(0));
  std::vector<EktHandle> handles;
  for (size_t i = 0; i < n; ++i) {
    EktHandle h = api.init_ex(EKT_INTERFACE_VERSION, 2, 0, 0, 1);
    if (h == nullptr) {
      state.SkipWithError("init failed");
      return;
    }
    api.register_callback(h, &AllowAtOnce, nullptr);
    api.toggle_event(h, EKT_EVT_FILE_OPEN, 1, 1);
    handles.push_back(h);
  }
  RunBatches(state, n);
  for (auto& h : handles) api.uninit(&h);
}
BENCHMARK(BM_ProviderPermission)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t total = 0, resident = 0;
  in >> total >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

void BM_TrackedProcessesMemory(benchmark::State& state) {
  for (auto _ : state) {
    size_t before = ResidentBytes();
    auto info = std::make_unique<EndpointSecurityProcInfo>([](int) { return true; });
    ProcInfoMetadata md;
    // Exactly at the bound: above it every change scans the table.
    for (int pid = 1; pid <= 65000; ++pid) info->SetExceptFlags(pid, 0x8, 0xF);
    info->GetInfo(1, &md);
    size_t after = ResidentBytes();
    state.counters["tracked"] = static_cast<double>(info->Size());
    state.counters["rss_delta_MiB"] = static_cast<double>(after - before) / (1024.0 * 1024.0);
    // Floor: the records alone, pid plus three 64-bit fields each.
    state.counters["floor_MiB"] = static_cast<double>(info->Size() * (sizeof(int) + 3 * sizeof(uint64_t))) /
                                  (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_TrackedProcessesMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
