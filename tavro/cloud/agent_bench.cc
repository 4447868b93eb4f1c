// One synchronisation step of the cloud client (a registration and a
// heartbeat with an empty work list) against the gateway simulator on
// loopback, beside its floor: a bare unary call to the same simulator.
// Each reports its p50 and p99 latency in microseconds.
#include <benchmark/benchmark.h>

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "tavro/cloud/testing/agent_fixture.h"

namespace tavro::cloud {
namespace {

void Percentiles(benchmark::State& st, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <typename Fn>
void Timed(benchmark::State& st, Fn&& fn) {
  std::vector<double> us;
  for (auto _ : st) {
    auto start = std::chrono::steady_clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(st, us);
}

void BM_BareUnaryCall(benchmark::State& st) {
  testing::AgentFixture f;
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(f.gateway->port()), grpc::InsecureChannelCredentials());
  auto stub = gw::AgentService::NewStub(channel);
  gw::HeartbeatRequest req;
  Timed(st, [&] {
    grpc::ClientContext ctx;
    gw::HeartbeatResponse resp;
    grpc::Status s = stub->Heartbeat(&ctx, req, &resp);
    if (!s.ok()) st.SkipWithError(s.error_message().c_str());
  });
}
BENCHMARK(BM_BareUnaryCall)->Unit(benchmark::kMicrosecond);

void BM_SyncStep(benchmark::State& st) {
  testing::AgentFixture f;
  f.Script({{"register", {{"identity", {{"siteUuid", "s"}, {"agentUuid", "a"}}}}}});
  if (f.Make()) {
    st.SkipWithError("agent not made");
    return;
  }
  // Registered without a policy: every step registers, then heartbeats.
  Timed(st, [&] { f.agent->StepNow(); });
  if (f.Count("failed to register") + f.Count("heartbeat failed") > 0) st.SkipWithError("gateway calls failed");
}
BENCHMARK(BM_SyncStep)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavro::cloud

BENCHMARK_MAIN();
