// A client's Custom scan over the local service, beside its floors measured
// in the same run:
//   - the same scan through the scan plugin in process, its events read as
//     they come and its record built the same way. Goal: the RPC path costs
//     at most 10% more ("rpc_over_plugin_time" at most 1.10);
//   - for the first scan, the engine called directly on one thread on the
//     same files. Goals: at least 0.8 of its speed ("engine_ratio"), at most
//     1.3 times its CPU ("cpu_ratio": the whole process, server and client,
//     against the engine's own).
//
//   Arg 0  first scan: the clean-file cache emptied before each scan, so
//          every file goes through the engine;
//   Arg 1  unchanged rescan: every file a cache hit, so the events and
//          their path to the client are most of the cost.
//
// The server is the real one over TLS on loopback with a client
// certificate, in front of the TavroAgent front, the scan manager and the
// stand-in engine. The tree is the scan benchmarks' shared one
// (tavro/services/scan/testing/small_tree.h).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "core/log/service.h"
#include "engine/qxscan/test_support.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/history/scan_record.h"
#include "tavro/services/rpc/rpc_server.h"
#include "tavro/services/rpc/testing/test_pki.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/scan/testing/small_tree.h"
#include "tavro/services/testing/fake_core_services.h"

namespace tavro::agent {
namespace {

[[noreturn]] void Die(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s\n", what, err.Text().c_str());
  std::exit(1);
}

struct Fixture {
  std::string root = services::testing::SmallFiles().root;
  log::Service log;
  std::unique_ptr<services::ScanPluginImpl> plugin;
  services::FakeScanHistory history;
  services::FakeAclService acl;
  services::testing::FakeCoreServices core;
  std::unique_ptr<TavroAgent> agent;
  std::unique_ptr<services::testing::TestPki> pki;
  std::unique_ptr<services::RpcServer> server;
  std::unique_ptr<::services::TavroAgent::Stub> stub;

  Fixture() {
    log = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 3, "", 0, 0, 0}}).value();
    scan::Config sc;
    sc.on_demand_pool_size = 1;
    sc.on_access_pool_size = 1;
    sc.max_file_size = int64_t{1} << 30;
    sc.sdk.lib = qxscan::qxtest::LibPath();
    sc.sdk.client_id = qxscan::qxtest::kClientId;
    auto p = services::ScanPluginImpl::New(sc, ap::Config(), nullptr, log, nullptr);
    if (!p.ok()) Die("scan plugin", p.error());
    plugin = std::move(*p);
    if (base::Error err = plugin->SwitchDb(qxscan::qxtest::SampleDefs())) Die("definitions", err);
    core.scan = plugin.get();
    core.scan_history = &history;
    core.acl = &acl;
    // The client may scan and holds the report actions: no automatic
    // remediation, as in the in-process scan.
    acl.SetPermissions(services::RequestContext(services::kAnyIdentity),
                       {services::ScanRun, services::ScanReportActions});
    auto lg = log.ServiceLogger("agent");
    if (!lg.ok()) Die("logger", lg.error());
    agent = std::make_unique<TavroAgent>(HandlerDeps{&core, *lg});
    auto made = services::testing::TestPki::Make();
    if (!made.ok()) Die("test pki", made.error());
    pki = std::move(*made);
    auto s = services::RpcServer::New(pki->LoopbackServerOptions(), agent.get());
    if (!s.ok()) Die("server", s.error());
    server = std::move(*s);
    stub = ::services::TavroAgent::NewStub(pki->Channel(server->Target()));
  }

  // The floor: the plugin's scan, its events read, its record built.
  double PluginSeconds() {
    // Cancellable, as every scan of the manager is.
    base::Context ctx = base::Context::WithCancel(base::Context());
    ::services::ScanCreateRequest_Options opts;
    auto report = std::make_shared<services::ScanRecordBuilder>("bench", "0");
    const auto t0 = std::chrono::steady_clock::now();
    auto ch = plugin->Scan(&ctx, ::services::Custom, ::services::Skip, &opts, {root}, report);
    if (!ch.ok()) Die("scan", ch.error());
    int64_t n = 0;
    while (auto ev = (*ch)->Receive()) n += ev->id().size();
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(report->Build());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }

  // A client's ScanCreate and ScanStart, every event read.
  double RpcSeconds(int64_t* events) {
    const auto t0 = std::chrono::steady_clock::now();
    ::services::ScanCreateRequest req;
    req.set_type(::services::Custom);
    req.add_location(root);
    req.mutable_opts();
    ::services::Scan scan;
    {
      grpc::ClientContext c;
      if (grpc::Status st = stub->ScanCreate(&c, req, &scan); !st.ok()) {
        Die("ScanCreate", base::Error::New(st.error_message()));
      }
    }
    grpc::ClientContext c;
    auto reader = stub->ScanStart(&c, scan);
    ::services::ScanEvent ev;
    while (reader->Read(&ev)) ++*events;
    if (grpc::Status st = reader->Finish(); !st.ok()) Die("ScanStart", base::Error::New(st.error_message()));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture;
  return *f;
}

void BM_CustomScanOverRpc(benchmark::State& state) {
  Fixture& f = F();
  const bool rescan = state.range(0) == 1;
  if (rescan) f.PluginSeconds();
  const services::testing::SmallTree& tree = services::testing::SmallFiles();
  double rpc_s = 0, floor_s = 0, rpc_cpu = 0, engine_s = 0, engine_cpu = 0;
  int64_t events = 0;
  for (auto _ : state) {
    if (!rescan) f.plugin->ap_cache().Reset();
    floor_s += f.PluginSeconds();
    if (!rescan) f.plugin->ap_cache().Reset();
    const double cpu0 = services::testing::CpuSeconds();
    const double s = f.RpcSeconds(&events);
    rpc_cpu += services::testing::CpuSeconds() - cpu0;
    rpc_s += s;
    state.SetIterationTime(s);
    if (!rescan) {
      double cpu = 0;
      engine_s += services::testing::EngineDirectSeconds(tree, &cpu);
      engine_cpu += cpu;
    }
  }
  const double it = static_cast<double>(state.iterations());
  const double files = static_cast<double>(tree.files.size()) * it;
  state.counters["events_per_scan"] = static_cast<double>(events) / it;
  state.counters["rpc_s"] = rpc_s / it;
  state.counters["plugin_floor_s"] = floor_s / it;
  state.counters["rpc_over_plugin_time"] = rpc_s / floor_s;  // goal: at most 1.10
  state.counters["files/s"] = files / rpc_s;
  state.counters["rpc_cpu_us/file"] = rpc_cpu * 1e6 / files;
  if (!rescan) {
    state.counters["engine_floor_s"] = engine_s / it;
    state.counters["engine_ratio"] = engine_s / rpc_s;      // goal: at least 0.8
    state.counters["cpu_ratio"] = rpc_cpu / engine_cpu;     // goal: at most 1.3
    state.counters["engine_cpu_us/file"] = engine_cpu * 1e6 / files;
  }
}
BENCHMARK(BM_CustomScanOverRpc)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace tavro::agent

BENCHMARK_MAIN();
