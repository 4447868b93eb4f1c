// A backlog of 10,000 stored detections uploaded in one pass to the gateway
// simulator on loopback: microseconds per detection beside the floor, bare
// unary SendApEvent calls of the same message to the same simulator (the
// time per iteration), and the growth of this process's resident memory
// over the pass.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <fstream>

#include "tavro/cloud/testing/agent_fixture.h"
#include "tavro/cloud/upload/ap_sync.h"
#include "tavro/services/history/fake_history.h"

namespace tavro::cloud::upload {
namespace {

// Both benchmarks send this many messages, one as single calls and the other as one pass, so their
// per-message figures can be compared.
constexpr int kBacklog = 10000;

long RssKiB() {
  std::ifstream in("/proc/self/statm");
  // The second number in statm is the resident set, counted in pages. With 4096-byte pages each
  // page is 4 KiB, so 500 pages give 2000. If the file cannot be read both stay 0 and so does the
  // result.
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

services::ApEvent Detection(int i) {
  services::ApEvent e;
  char id[17];
  // Sixteen digits plus the terminator fill the buffer exactly. Ids fall as i rises (0 gives
  // 00000000ffffffff, 1 gives 00000000fffffffe), so sorting by id gives the reverse of the order
  // of saving.
  std::snprintf(id, sizeof id, "%016x", 0xffffffffu - static_cast<unsigned>(i));
  e.set_id(id);
  e.set_at(1700000000 + i);
  e.set_by("/usr/bin/curl");
  e.set_object("/home/ann/Downloads/sample-" + std::to_string(i) + ".bin");
  e.set_threat("EICAR-Test-File");
  e.set_action(services::Quarantine);
  (*e.mutable_meta())["md5"] = "44d88612fea8a8f36de82e1278abb02f";
  (*e.mutable_meta())["rem_qid"] = "q-" + std::to_string(i);
  return e;
}

void BM_BareSendApEvent(benchmark::State& st) {
  cloud::testing::AgentFixture f;
  auto stub = gw::AgentService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(f.gateway->port()), grpc::InsecureChannelCredentials()));
  ApSyncWork work(gw::DeviceIdentity(), f.log.logger);
  // Built once, outside the timed loop, by the same Message() the upload work offers, so the floor
  // measures the call and not the conversion.
  gw::ActiveProtectionThreat msg = work.Message(Detection(1), PassValues{});
  for (auto _ : st) {
    // A ClientContext serves a single call and cannot be reused, so its construction is part of
    // the floor.
    grpc::ClientContext ctx;
    google::protobuf::Empty out;
    grpc::Status s = stub->SendApEvent(&ctx, msg, &out);
    if (!s.ok()) st.SkipWithError(s.error_message().c_str());
  }
  st.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
// Wall time, because the calling thread sleeps while it waits for the answer and CPU time would
// leave that out.
BENCHMARK(BM_BareSendApEvent)->Unit(benchmark::kMicrosecond)->Iterations(kBacklog)->UseRealTime();

void BM_UploadBacklog(benchmark::State& st) {
  for (auto _ : st) {
    st.PauseTiming();
    cloud::testing::AgentFixture f;
    f.config.agent->agent_uuid = "a";  // registered: uploads go
    services::FakeApHistory history;
    for (int i = 0; i < kBacklog; ++i) (void)history.Save(Detection(i));
    f.core.ap_history = &history;
    if (f.Make()) {
      st.SkipWithError("agent not made");
      return;
    }
    auto work = ApSyncWork::New(f.log.logger, &f.device);
    // Read after the backlog is stored, so the memory of the stored detections is not counted as
    // growth.
    const long before = RssKiB();
    st.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    (void)(*work)->Execute(f.agent->client(), f.agent->state(), f.core);
    st.PauseTiming();
    // The single iteration covers the whole backlog, so the time is divided by hand: a pass of 2
    // seconds gives 200 us per detection.
    st.counters["us_per_detection"] =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / kBacklog;
    st.counters["rss_growth_kib"] = static_cast<double>(RssKiB() - before);
    // Detections are sent oldest first, so the mark must end on the last one saved,
    // 00000000ffffd8f0 for i = 9999. A pass that stopped early leaves an older id there, and its
    // figures would describe a shorter run.
    if (f.agent->state().LastSync(SyncType::kAp) != Detection(kBacklog - 1).id()) st.SkipWithError("backlog not all accepted");
    st.ResumeTiming();
  }
  st.counters["detections_per_s"] =
      benchmark::Counter(static_cast<double>(st.iterations()) * kBacklog, benchmark::Counter::kIsRate);

}
BENCHMARK(BM_UploadBacklog)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace tavro::cloud::upload

BENCHMARK_MAIN();
