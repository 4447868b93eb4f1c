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
//   BM_Stream100k                one ScanStart stream of 100,000 events;
//                                events per second.
//
// The clients run in child processes (this program started again with
// --client) so that the figures are the server's: gRPC clients in the
// server's own process would share its I/O polling and its threads.
#include <absl/synchronization/mutex.h>
#include <benchmark/benchmark.h>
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
constexpr int kCallsPerClient = 2000;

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
    args.SetSslTargetNameOverride("localhost");
    // A channel of its own per client: separate connections.
    args.SetInt("grpc.use_local_subchannel_pool", 1);
    return TavroAgent::NewStub(
        grpc::CreateCustomChannel(server->Target(), grpc::SslCredentials(o), args));
  }
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

const char* g_self = nullptr;

// The placeholder answers every call with its "not implemented" error: a
// reply from the implementation, as good as a success for the transport.
bool Answered(const grpc::Status& st) {
  return st.ok() || st.error_code() == grpc::StatusCode::UNKNOWN;
}  // this program, for starting clients

// A client process: connects and warms up, says "ready", waits for a line
// on stdin, makes kCallsPerClient calls and prints their round trips in
// microseconds, one line.
int ClientMain(const std::string& target, const std::string& pki_dir) {
  // As the server does: the lock-order graph of abseil would otherwise make
  // each client cost several times what the server spends on its call, and
  // on a shared machine the clients' time is taken from the server's.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  auto read = [&](const std::string& name) {
    std::ifstream in(pki_dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  grpc::SslCredentialsOptions o;
  o.pem_root_certs = read("ca.pem");
  o.pem_private_key = read("client.key");
  o.pem_cert_chain = read("client.pem");
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto stub = TavroAgent::NewStub(grpc::CreateCustomChannel(target, grpc::SslCredentials(o), args));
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
  for (int i = 0; i < kCallsPerClient; i++) {
    grpc::ClientContext c;
    Features f;
    auto start = std::chrono::steady_clock::now();
    grpc::Status st = stub->GetFeatures(&c, Empty(), &f);
    auto took = std::chrono::steady_clock::now() - start;
    if (!Answered(st)) return 1;
    line += std::to_string(std::chrono::duration<double, std::micro>(took).count()) + " ";
  }
  std::printf("%s\n", line.c_str());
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

double g_one_client_rate = 0;

double ProcessCpuSeconds(int who = RUSAGE_SELF) {
  struct rusage ru;
  getrusage(who, &ru);
  auto sec = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

void BM_UnaryRoundTrip(benchmark::State& state) {
  Fixture& fx = Fixture::Get();
  const int clients = static_cast<int>(state.range(0));
  std::vector<double> all;
  double rate = 0;
  for (auto _ : state) {
    const double clients_before = ProcessCpuSeconds(RUSAGE_CHILDREN);
    std::vector<std::unique_ptr<ClientProcess>> procs;
    for (int i = 0; i < clients; i++) {
      procs.push_back(std::make_unique<ClientProcess>());
      if (!procs.back()->Start(fx.server->Target(), fx.pki->Dir()) ||
          procs.back()->ReadLine() != "ready\n") {
        state.SkipWithError("client did not start");
        return;
      }
    }
    all.clear();
    const double cpu_before = ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    for (auto& p : procs) {
      std::fputs("go\n", p->to);
      std::fflush(p->to);
    }
    for (auto& p : procs) {
      std::istringstream in(p->ReadLine());
      double us;
      while (in >> us) all.push_back(us);
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(took);
    if (all.size() != static_cast<size_t>(clients) * kCallsPerClient) {
      state.SkipWithError("a client failed");
      return;
    }
    rate = static_cast<double>(all.size()) / took;
    // Cores the server kept busy: near 1 with many clients means calls
    // queue behind one thread or lock.
    const double cpu = ProcessCpuSeconds() - cpu_before;
    state.counters["server_cores"] = cpu / took;
    // The server's own cost of one call: if calls queued behind a shared
    // lock it would grow with the clients; it does not depend on how busy
    // the rest of the machine is, as calls per second do.
    state.counters["server_cpu_us/call"] = cpu * 1e6 / static_cast<double>(all.size());
    // The clients' share, start-up and handshake included (counted once
    // they have exited): on a machine with fewer free cores than clients
    // plus server need, calls per second stop growing with the clients.
    procs.clear();
    state.counters["client_cpu_us/call"] =
        (ProcessCpuSeconds(RUSAGE_CHILDREN) - clients_before) * 1e6 / static_cast<double>(all.size());
  }
  state.counters["p50_us"] = Percentile(all, 0.50);
  state.counters["p99_us"] = Percentile(all, 0.99);
  state.counters["calls"] = static_cast<double>(all.size());
  state.counters["calls_per_s"] = rate;
  if (clients == 1) g_one_client_rate = rate;
  if (clients > 1 && g_one_client_rate > 0) {
    state.counters["x_one_client"] = rate / g_one_client_rate;
  }
}
BENCHMARK(BM_UnaryRoundTrip)->ArgName("clients")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()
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
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
