// Round trips and streaming through the local service's server over TLS on
// loopback, against the placeholder implementation.
//
//   BM_UnaryRoundTrip/clients:N  N clients calling GetFeatures back to back,
//                                each in a process of its own as the user
//                                interface is; calls per second with p50
//                                and p99 of the round trip in microseconds,
//                                and the server's CPU time per call.
//                                The 8-client run also reports its ratio to
//                                the 1-client run (goal: at least 3).
//   BM_UnaryRoundTripFloor/clients:N  the same clients against a bare gRPC
//                                server with the same TLS set-up: what the
//                                library and this machine allow.
//   BM_Stream100k                one ScanStart stream of 100,000 events;
//                                events per second.
//
// The clients run in child processes (this program started again with
// --client) so that the figures are the server's: gRPC clients in the
// server's own process would share its I/O polling and its threads.
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavro/services/rpc/rpc_server.h"
#include "tavro/services/rpc/testing/test_pki.h"

namespace tavro::services {
namespace {

constexpr int kStreamEvents = 100000;
constexpr int kCallsPerClient = 10000;

// The placeholder, with one stream that sends kStreamEvents events.
class StreamingPlaceholder : public UnimplementedTavroAgentServer {
 public:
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

struct Fixture {
  std::unique_ptr<testing::TestPki> pki;
  StreamingPlaceholder impl;

  static Fixture& Get() {
    static Fixture* f = [] {
      auto* fx = new Fixture();
      auto pki = testing::TestPki::Make();
      if (!pki.ok()) {
        std::fprintf(stderr, "test pki: %s\n", pki.error().Text().c_str());
        std::exit(1);
      }
      fx->pki = std::move(pki.value());
      return fx;
    }();
    return *f;
  }

  // The agent's server. Each benchmark starts its own and stops it before
  // the next one starts: idle pollers of another server in the process
  // would take part in the polling.
  std::unique_ptr<RpcServer> Server() {
    auto s = RpcServer::New(pki->LoopbackServerOptions(), &impl);
    if (!s.ok()) {
      std::fprintf(stderr, "server: %s\n", s.error().Text().c_str());
      std::exit(1);
    }
    return std::move(s.value());
  }

  // A channel of its own per client: separate connections.
  std::unique_ptr<TavroAgent::Stub> Client(const std::string& target) {
    return TavroAgent::NewStub(pki->Channel(target));
  }
};

// The floor: a bare gRPC server with the library's default settings and
// the same TLS set-up (client certificate required and verified), whose
// GetFeatures answers what the placeholder answers through the agent's
// server, without adapter, request context or thread settings.
class FloorService final : public ::services::TavroAgent::Service {
 public:
  grpc::Status GetFeatures(grpc::ServerContext*, const Empty*, Features*) override {
    return ToStatus(NotImplemented("GetFeatures"));
  }
};

struct FloorServer {
  FloorService service;
  std::unique_ptr<grpc::Server> server;
  std::string target;

  explicit FloorServer(const testing::TestPki& pki) {
    grpc::SslServerCredentialsOptions ssl(GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
    ssl.pem_root_certs = pki.Read("ca.pem");
    ssl.pem_key_cert_pairs.push_back({pki.Read("server.key"), pki.Read("server.pem")});
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(ssl), &port);
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
    if (!server || port == 0) {
      std::fprintf(stderr, "floor server did not start\n");
      std::exit(1);
    }
    target = "127.0.0.1:" + std::to_string(port);
  }
  ~FloorServer() {
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
  }
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

const char* g_self = nullptr;

// Time this process's threads spent on a CPU and runnable but waiting for
// one, from the scheduler's per-thread accounting. Threads that end between
// two readings drop out of the second; the servers keep their threads and a
// client's calls run on its main thread.
struct SchedTimes {
  double cpu_s = 0;
  double wait_s = 0;
};

SchedTimes ProcessSchedTimes() {
  SchedTimes t;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return t;
  while (struct dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/schedstat");
    double run_ns = 0, wait_ns = 0;
    if (in >> run_ns >> wait_ns) {
      t.cpu_s += run_ns / 1e9;
      t.wait_s += wait_ns / 1e9;
    }
  }
  closedir(dir);
  return t;
}

// The placeholder answers every call with its "not implemented" error: a
// reply from the implementation, as good as a success for the transport.
bool Answered(const grpc::Status& st) {
  return st.ok() || st.error_code() == grpc::StatusCode::UNKNOWN;
}  // this program, for starting clients

// A client process: connects and warms up, says "ready", waits for a line
// on stdin, makes kCallsPerClient calls and prints their round trips in
// microseconds, one line, then its CPU time and run-queue wait over those
// calls in seconds.
int ClientMain(const std::string& target, const std::string& pki_dir) {
  // As the server does: the lock-order graph of abseil would otherwise make
  // each client cost several times what the server spends on its call, and
  // on a shared machine the clients' time is taken from the server's.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto stub = TavroAgent::NewStub(testing::TestPki::ChannelFromDir(pki_dir, target));
  {
    grpc::ClientContext c;  // connect and handshake outside the timing
    Features f;
    if (!Answered(stub->GetFeatures(&c, Empty(), &f))) return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char go[8];
  if (std::fgets(go, sizeof go, stdin) == nullptr) return 1;
  std::string line;
  const SchedTimes before = ProcessSchedTimes();
  for (int i = 0; i < kCallsPerClient; i++) {
    grpc::ClientContext c;
    Features f;
    auto start = std::chrono::steady_clock::now();
    grpc::Status st = stub->GetFeatures(&c, Empty(), &f);
    auto took = std::chrono::steady_clock::now() - start;
    if (!Answered(st)) return 1;
    line += std::to_string(std::chrono::duration<double, std::micro>(took).count()) + " ";
  }
  // The process's own time over the calls alone, start-up and handshake
  // left out, as a second line.
  const SchedTimes after = ProcessSchedTimes();
  std::printf("%s\n%f %f\n", line.c_str(), after.cpu_s - before.cpu_s, after.wait_s - before.wait_s);
  return 0;
}

// One client process with pipes to its stdin and stdout.
struct ClientProcess {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;

  bool Start(const std::string& target, const std::string& pki_dir) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::string t = target, d = pki_dir;
    char* argv[] = {const_cast<char*>(g_self), const_cast<char*>("--client"), t.data(), d.data(),
                    nullptr};
    int rc = posix_spawn(&pid, g_self, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to = fdopen(in[1], "w");
    from = fdopen(out[0], "r");
    return rc == 0 && to != nullptr && from != nullptr;
  }
  std::string ReadLine() {
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, from) != nullptr) {
      line += buf;
      if (!line.empty() && line.back() == '\n') break;
    }
    return line;
  }
  ~ClientProcess() {
    if (to) std::fclose(to);
    if (from) std::fclose(from);
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

double ProcessCpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// `clients` client processes calling the server at `target`; the rate of
// the 1-client run is kept in `one_client_rate` for the runs that follow.
void UnaryRoundTrip(benchmark::State& state, const std::string& target, double* one_client_rate) {
  Fixture& fx = Fixture::Get();
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> all;
  double rate = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<ClientProcess>> procs;
    for (int i = 0; i < clients; i++) {
      procs.push_back(std::make_unique<ClientProcess>());
      if (!procs.back()->Start(target, fx.pki->Dir()) ||
          procs.back()->ReadLine() != "ready\n") {
        state.SkipWithError("client did not start");
        return;
      }
    }
    all.clear();
    const double cpu_before = ProcessCpuSeconds();
    const SchedTimes sched_before = ProcessSchedTimes();
    auto start = std::chrono::steady_clock::now();
    for (auto& p : procs) {
      std::fputs("go\n", p->to);
      std::fflush(p->to);
    }
    SchedTimes client;
    for (auto& p : procs) {
      std::istringstream in(p->ReadLine());
      double us;
      while (in >> us) all.push_back(us);
      std::istringstream times(p->ReadLine());
      SchedTimes t;
      times >> t.cpu_s >> t.wait_s;
      client.cpu_s += t.cpu_s;
      client.wait_s += t.wait_s;
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    if (all.size() != static_cast<size_t>(clients) * kCallsPerClient) {
      state.SkipWithError("a client failed");
      return;
    }
    const double calls = static_cast<double>(all.size());
    rate = calls / took;
    // Cores the server kept busy: near 1 with many clients means calls
    // queue behind one thread or lock.
    const double cpu = ProcessCpuSeconds() - cpu_before;
    const SchedTimes sched = ProcessSchedTimes();
    state.counters["server_cores"] = cpu / took;
    // The server's own cost of one call: if calls queued behind a shared
    // lock it would grow with the clients; it does not depend on how busy
    // the rest of the machine is, as calls per second do.
    state.counters["server_cpu_us/call"] = cpu * 1e6 / calls;
    // The clients' share over the same calls. On a machine with fewer free
    // cores than clients plus server need, calls per second stop growing
    // with the clients: the cores both kept busy, and the time their
    // threads were ready to run but waited for a core, show it.
    state.counters["client_cpu_us/call"] = client.cpu_s * 1e6 / calls;
    state.counters["busy_cores"] = (cpu + client.cpu_s) / took;
    state.counters["server_runq_us/call"] = (sched.wait_s - sched_before.wait_s) * 1e6 / calls;
    state.counters["client_runq_us/call"] = client.wait_s * 1e6 / calls;
    procs.clear();
  }
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["calls_per_s"] = rate;
  if (clients == 1) *one_client_rate = rate;
  if (clients > 1 && *one_client_rate > 0) {
    state.counters["x_one_client"] = rate / *one_client_rate;
  }
}

void BM_UnaryRoundTrip(benchmark::State& state) {
  static double one_client_rate = 0;
  auto server = Fixture::Get().Server();
  UnaryRoundTrip(state, server->Target(), &one_client_rate);
}
BENCHMARK(BM_UnaryRoundTrip)->ArgName("clients")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_UnaryRoundTripFloor(benchmark::State& state) {
  static double one_client_rate = 0;
  FloorServer floor(*Fixture::Get().pki);
  UnaryRoundTrip(state, floor.target, &one_client_rate);
}
BENCHMARK(BM_UnaryRoundTripFloor)->ArgName("clients")->Arg(1)->Arg(8)->Iterations(1)
    ->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Stream100k(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  auto server = fx.Server();
  auto stub = fx.Client(server->Target());
  int64_t events = 0;
  for (auto _ : state) {
    grpc::ClientContext c;
    Scan scan;
    scan.set_id("bench");
    auto reader = stub->ScanStart(&c, scan);
    ScanEvent ev;
    int n = 0;
    while (reader->Read(&ev)) n++;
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

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--client") == 0) {
    return tavro::services::ClientMain(argv[2], argv[3]);
  }
  tavro::services::g_self = "/proc/self/exe";
  // As the agent's server does, for the floor's server too.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
