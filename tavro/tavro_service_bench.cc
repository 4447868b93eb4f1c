// The local service of the real agent over TLS, each figure beside a floor
// measured in the same run.
//
//   BM_AgentUnary/clients:N   N clients (threads with a connection each)
//                             calling GetFeatures on the real tavro program
//                             back to back: calls per second, p50 and p99
//                             of the round trip in microseconds. Floor: the
//                             same calls against a server in this process
//                             that answers at once (transport and TLS only),
//                             reported as floor_*.
//   BM_MonitorActivity        events per second a MonitorActivity client
//                             receives over TLS from the real broadcaster
//                             and front. Floor: the same events taken by a
//                             listener of the broadcaster in process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "tavro/agent/tavro_agent.h"
#include "tavro/services/rpc/rpc_server.h"
#include "tavro/services/rpc/testing/test_pki.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/testing/agent_process.h"

namespace tavro {
namespace {

constexpr int kCallsPerClient = 2000;
constexpr int kEvents = 20000;

[[noreturn]] void Die(const std::string& what);

// An answer at once: the placeholder's "not implemented" is a reply from
// the implementation, as good as a success for the transport.
bool Answered(const grpc::Status& st) { return st.ok() || st.error_code() == grpc::StatusCode::UNKNOWN; }

struct Servers {
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<services::testing::TestPki> pki;
  services::UnimplementedTavroAgentServer placeholder;
  std::unique_ptr<services::RpcServer> floor;

  // Made at the first use; Stop ends them.
  static Servers& Get() {
    std::unique_ptr<Servers>& s = Instance();
    if (s != nullptr) return *s;
    s = std::make_unique<Servers>();
    auto a = testing::AgentProcess::Make();
    if (!a.ok()) Die("agent: " + a.error().Text());
    s->agent = std::move(*a);
    if (base::Error err = s->agent->Start()) Die("agent start: " + err.Text());
    auto pki = services::testing::TestPki::Make();
    if (!pki.ok()) Die("pki: " + pki.error().Text());
    s->pki = std::move(*pki);
    s->floor = s->Serve(&s->placeholder);
    return *s;
  }

  // Stops the agent and the simulated kernel its protection loaded, which
  // would otherwise outlive the run: called before the program ends, on
  // every path, rather than left to static destruction.
  static void Stop() { Instance().reset(); }

  std::unique_ptr<services::RpcServer> Serve(services::TavroAgentServer* impl) {
    auto s = services::RpcServer::New(pki->LoopbackServerOptions(), impl);
    if (!s.ok()) Die("server: " + s.error().Text());
    return std::move(*s);
  }

  std::unique_ptr<::services::TavroAgent::Stub> Client(const services::RpcServer& server) {
    return ::services::TavroAgent::NewStub(pki->Channel(server.Target()));
  }

 private:
  static std::unique_ptr<Servers>& Instance() {
    static std::unique_ptr<Servers> s;
    return s;
  }
};

void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  Servers::Stop();
  std::exit(1);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

struct Run {
  std::vector<double> us;
  double calls_per_s = 0;
  bool ok = true;
};

// `clients` threads, each with a stub of its own made by `make`, calling
// GetFeatures kCallsPerClient times after one warm-up call.
template <typename MakeStub>
Run Measure(int clients, MakeStub make) {
  std::vector<std::unique_ptr<::services::TavroAgent::Stub>> stubs;
  for (int i = 0; i < clients; i++) {
    stubs.push_back(make());
    grpc::ClientContext c;  // connect and handshake outside the timing
    ::services::Features f;
    if (!Answered(stubs.back()->GetFeatures(&c, ::services::Empty(), &f))) return Run{{}, 0, false};
  }
  std::vector<std::vector<double>> per(clients);
  std::atomic<bool> ok{true};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; i++) {
    threads.emplace_back([&, i] {
      per[i].reserve(kCallsPerClient);
      for (int n = 0; n < kCallsPerClient; n++) {
        grpc::ClientContext c;
        ::services::Features f;
        const auto t0 = std::chrono::steady_clock::now();
        const grpc::Status st = stubs[i]->GetFeatures(&c, ::services::Empty(), &f);
        per[i].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!Answered(st)) ok = false;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Run r;
  for (auto& v : per) r.us.insert(r.us.end(), v.begin(), v.end());
  r.calls_per_s = static_cast<double>(r.us.size()) / took;
  r.ok = ok;
  return r;
}

void BM_AgentUnary(benchmark::State& state) {
  Servers& s = Servers::Get();
  const int clients = static_cast<int>(state.range(0));
  Run agent, floor;
  for (auto _ : state) {
    agent = Measure(clients, [&] { return s.agent->Stub(); });
    floor = Measure(clients, [&] { return s.Client(*s.floor); });
    if (!agent.ok || !floor.ok) {
      state.SkipWithError("a call failed");
      return;
    }
    state.SetIterationTime(static_cast<double>(agent.us.size()) / agent.calls_per_s);
  }
  state.counters["calls_per_s"] = agent.calls_per_s;
  state.counters["p50_us"] = Percentile(agent.us, 0.50);
  state.counters["p99_us"] = Percentile(agent.us, 0.99);
  state.counters["floor_calls_per_s"] = floor.calls_per_s;
  state.counters["floor_p50_us"] = Percentile(floor.us, 0.50);
  state.counters["floor_p99_us"] = Percentile(floor.us, 0.99);
}
BENCHMARK(BM_AgentUnary)->ArgName("clients")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MonitorActivity(benchmark::State& state) {
  Servers& s = Servers::Get();
  services::testing::FakeCoreServices core;
  agent::HandlerDeps deps{&core, log::Logger()};
  agent::TavroAgent front(deps);
  std::unique_ptr<services::RpcServer> server = s.Serve(&front);
  auto stub = s.Client(*server);
  auto ev = std::make_shared<::services::ActivityEvent>();
  ev->mutable_observer()->set_kind(::services::ActivityEvent::DefUpdateOp);
  ev->mutable_source()->set_id("2026121701");
  ev->set_at(1797500000);
  const services::ActivityEventPtr event = ev;
  // The publisher keeps at most kWindow events ahead of the reader: a
  // client further behind than the stream's buffer is disconnected.
  constexpr int kWindow = 512;
  std::atomic<int> taken{0};
  auto publish = [&] {
    for (int i = 0; i < kEvents; i++) {
      while (i - taken.load(std::memory_order_relaxed) >= kWindow) std::this_thread::yield();
      core.Activity()->Submit(event);
    }
  };
  double rate = 0, floor_rate = 0;
  for (auto _ : state) {
    // Over TLS.
    grpc::ClientContext c;
    auto reader = stub->MonitorActivity(&c, ::services::Empty());
    while (core.Activity()->Listeners() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    taken = 0;
    auto start = std::chrono::steady_clock::now();
    std::thread pub(publish);
    ::services::ActivityEvent got;
    int n = 0;
    while (n < kEvents && reader->Read(&got)) taken.store(++n, std::memory_order_relaxed);
    rate = n / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pub.join();
    c.TryCancel();
    (void)reader->Finish();
    while (core.Activity()->Listeners() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (n != kEvents) {
      state.SkipWithError("events missing");
      return;
    }
    // In process.
    base::Channel<services::ActivityEventPtr> ch;
    core.Activity()->Register(&ch);
    taken = 0;
    start = std::chrono::steady_clock::now();
    std::thread pub2(publish);
    for (int i = 0; i < kEvents; i++) {
      (void)ch.Receive();
      taken.store(i + 1, std::memory_order_relaxed);
    }
    floor_rate = kEvents / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pub2.join();
    core.Activity()->Unregister(&ch);
    state.SetIterationTime(kEvents / rate);
  }
  state.counters["events_per_s"] = rate;
  state.counters["floor_events_per_s"] = floor_rate;
}
BENCHMARK(BM_MonitorActivity)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

void StopServers() { Servers::Stop(); }

}  // namespace tavro

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tavro::StopServers();
  return 0;
}
