// Round trips and streaming through the local service's server over TLS on
// loopback, against the placeholder implementation.
//
//   BM_UnaryRoundTrip/clients:N  N clients, each on its own connection,
//                                calling GetFeatures back to back; p50 and
//                                p99 of the round trip in microseconds.
//   BM_Stream100k                one ScanStart stream of 100,000 events;
//                                events per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavro/services/rpc_server.h"
#include "tavro/services/testing/test_pki.h"

namespace tavro::services {
namespace {

constexpr int kStreamEvents = 100000;
// Eight clients make 16,000 calls in a round, so 160 samples lie at or above the p99 index of
// 15,840.
constexpr int kCallsPerClient = 2000;

// The placeholder, with one stream that sends kStreamEvents events.
class StreamingPlaceholder : public UnimplementedTavroAgentServer {
 public:
  // One message is reused and only its progress changes, so building events adds little to the
  // figure. The first Send that fails ends the stream with its error, and the client's count then
  // falls short of kStreamEvents.
  base::Error ScanStart(const Scan& req, TavroAgent_ScanStartServer& stream) override {
    ScanEvent ev;
    ev.set_id(req.id());
    ev.set_object("/Users/someone/Documents/report-2026-12.pdf");
    for (int i = 0; i < kStreamEvents; i++) {
      ev.set_progress(i);
      TAVRO_RETURN_IF_ERROR(stream.Send(ev));
    }
    return {};
  }
};

// Made on first use and shared by both benchmarks, so the keys and the server start are paid for
// once. The server only borrows impl, which is why impl is declared ahead of it: members are
// destroyed in reverse order.
struct Fixture {
  std::unique_ptr<testing::TestPki> pki;
  StreamingPlaceholder impl;
  std::unique_ptr<RpcServer> server;

  static Fixture& Get() {
    static Fixture* f = [] {
      auto* fx = new Fixture();
      auto pki = testing::TestPki::Make();
      if (!pki.ok()) {
        std::fprintf(stderr, "test pki: %s\n", pki.error().Text().c_str());
        std::exit(1);
      }
      fx->pki = std::move(pki.value());
      RpcServerOptions o;
      o.addr_type = "tcp";
      o.address = "127.0.0.1:0";
      o.tls = true;
      o.cert_file = fx->pki->Path("server.pem");
      o.key_file = fx->pki->Path("server.key");
      o.client_ca_file = fx->pki->Path("ca.pem");
      auto s = RpcServer::New(o, &fx->impl);
      if (!s.ok()) {
        std::fprintf(stderr, "server: %s\n", s.error().Text().c_str());
        std::exit(1);
      }
      fx->server = std::move(s.value());
      return fx;
    }();
    return *f;
  }

  std::unique_ptr<TavroAgent::Stub> Client() {
    grpc::SslCredentialsOptions o;
    o.pem_root_certs = pki->Read("ca.pem");
    o.pem_private_key = pki->Read("client.key");
    o.pem_cert_chain = pki->Read("client.pem");
    grpc::ChannelArguments args;
    // The name checked against server.pem is localhost, whatever numeric address Target returns.
    args.SetSslTargetNameOverride("localhost");
    // A channel of its own per client: separate connections.
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    return TavroAgent::NewStub(
        grpc::CreateCustomChannel(server->Target(), grpc::SslCredentials(o), args));
  }
};

// Takes the sample at the wanted rank without interpolation and reorders v on the way; nth_element
// is cheaper than a full sort. With 2,000 samples, p 0.50 takes index 1000 and p 0.99 index 1980.
// The min keeps p 1.0 from reading one past the end, and an empty vector gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

void BM_UnaryRoundTrip(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  const int clients = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<TavroAgent::Stub>> stubs;
  for (int i = 0; i < clients; i++) {
    stubs.push_back(fx.Client());
    grpc::ClientContext c;  // connect and handshake outside the timing
    Features f;
    stubs.back()->GetFeatures(&c, Empty(), &f);
  }
  std::vector<double> all;
  for (auto _ : state) {
    std::mutex mu;
    all.clear();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; t++) {
      // The index t is copied because the loop goes on changing it; the rest is captured by
      // reference and stays valid until the joins below. Each thread keeps its own samples and
      // takes the lock once, after its last timed call.
      threads.emplace_back([&, t] {
        std::vector<double> mine;
        mine.reserve(kCallsPerClient);
        for (int i = 0; i < kCallsPerClient; i++) {
          grpc::ClientContext c;
          Features f;
          auto start = std::chrono::steady_clock::now();
          grpc::Status st = stubs[t]->GetFeatures(&c, Empty(), &f);
          auto took = std::chrono::steady_clock::now() - start;
          benchmark::DoNotOptimize(st);
          mine.push_back(std::chrono::duration<double, std::micro>(took).count());
        }
        std::lock_guard<std::mutex> lock(mu);
        all.insert(all.end(), mine.begin(), mine.end());
      });
    }
    for (auto& t : threads) t.join();
  }
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["calls"] = static_cast<double>(all.size());
  // The vector holds the calls of the last iteration only, hence the factor of iterations. kIsRate
  // divides by the elapsed time, which UseRealTime makes wall time: this thread's CPU time would
  // miss the work of the client threads.
  state.counters["calls_per_s"] = benchmark::Counter(
      static_cast<double>(all.size()) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UnaryRoundTrip)->ArgName("clients")->Arg(1)->Arg(8)->Iterations(1)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_Stream100k(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  auto stub = fx.Client();
  int64_t events = 0;
  for (auto _ : state) {
    grpc::ClientContext c;
    Scan scan;
    scan.set_id("bench");
    auto reader = stub->ScanStart(&c, scan);
    ScanEvent ev;
    int n = 0;
    while (reader->Read(&ev)) n++;
    // Finish follows the Read that returned false, when the stream is drained, and gives the final
    // status. A round that fails or falls short is not added to the events.
    grpc::Status st = reader->Finish();
    if (!st.ok() || n != kStreamEvents) {
      state.SkipWithError("stream incomplete");
      break;
    }
    events += n;
  }
  state.counters["events_per_s"] =
      benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Stream100k)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tavro::services

BENCHMARK_MAIN();
