// Verdicts through libHastrel: injector -> simulated kernel -> the library's
// reader and a worker -> a scan callback that answers clean at once -> the
// kernel -> injector, beside the floor of one bare round trip on the same
// socket. Every access is a distinct file, so none is answered from the
// kernel's verdict cache.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/kpi/sim_client.h"
#include "User/Antivirus/OnAccess/DriverSDK/include/Hastrel.h"

// Declared here because the spawned simulator is handed this process's environment.
extern char** environ;

namespace {

// Returns without touching its arguments, so the measured time is that of the path to the callback
// and back, not of any scanning.
uint32_t CleanAtOnce(uint32_t, int32_t, PWCHAR, int32_t*, uint64_t, uint64_t, uint32_t, uint64_t, uint64_t, void*) {
  return 0;
}

// Owns the simulator process, its temporary folder and the loaded library for the whole run. A
// setup step that fails leaves `ok_` false, and the benchmarks then skip themselves.
class Rig {
 public:
  static Rig& Get() {
    // The language initialises a function's static once even when eight benchmark threads arrive
    // together; the others wait until the setup is done. The destructor runs at process exit.
    static Rig rig;
    return rig;
  }
  bool ok() const { return ok_; }
  const std::string& socket() const { return socket_; }

  // Undoes whatever part of the setup was reached. The scanner stops before the library is
  // unloaded, since its threads run the library's code, and the simulator goes last because the
  // scanner talks to it.
  ~Rig() {
    if (stop_ != nullptr) stop_();
    if (lib_ != nullptr) dlclose(lib_);
    // The check matters: kill with the initial -1 would signal every process that this one may
    // signal.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int st;
      // Waits until the simulator has exited, so that it no longer uses the files removed below.
      waitpid(daemon_, &st, 0);
    }
    if (!dir_.empty()) {
      unlink(socket_.c_str());
      unlink((dir_ + "/k.log").c_str());
      rmdir(dir_.c_str());
    }
  }

 private:
  Rig() {
    if (geteuid() != 0) return;
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/hastrel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    socket_ = dir_ + "/k.sock";
    // Set before the spawn and the dlopen, so that both the simulator and the library find it in
    // their environment.
    setenv("QXKSIM_SOCKET", socket_.c_str(), 1);
    std::string bin = std::string(TAVRO_BIN_DIR) + "/qxksimd", log = dir_ + "/k.log";
    char* argv[] = {bin.data(), const_cast<char*>("--socket"), socket_.data(), const_cast<char*>("--log"),
                    log.data(), nullptr};
    if (posix_spawn(&daemon_, bin.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    bool up = false;
    // The spawn returns before the simulator listens, so it is polled until a ping is answered:
    // 200 tries with 25 ms between them, about five seconds in all.
    for (int i = 0; i < 200 && !up; ++i) {
      kpi::sim::SimClient c;
      up = c.Connect(socket_) && c.Ping(nullptr) == 0;
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    lib_ = dlopen((std::string(TAVRO_LIB_DIR) + "/libHastrel.dylib").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!up || lib_ == nullptr) return;
    auto set_opt = reinterpret_cast<fnFlSetOpt>(dlsym(lib_, "FlSetOpt"));
    auto start = reinterpret_cast<fnFlStartScanner2>(dlsym(lib_, "FlStartScanner2"));
    stop_ = reinterpret_cast<fnFlStopScanner>(dlsym(lib_, "FlStopScanner"));
    if (set_opt == nullptr || start == nullptr || stop_ == nullptr) return;
    // The option takes the callback's address as an integer. It is installed before the start so
    // that the first request already finds it.
    if (set_opt(FL_OPT_SCAN_CALLBACK, 0, reinterpret_cast<uint64_t>(&CleanAtOnce)) != 0) return;
    // The last step, so `ok_` is true only when everything before it worked.
    ok_ = start(0, 8, 0, 0, 0, 0, nullptr) == 0;
  }

  bool ok_ = false;
  std::string dir_, socket_;
  pid_t daemon_ = -1;
  void* lib_ = nullptr;
  fnFlStopScanner stop_ = nullptr;
};

// Sorts the caller's samples in place and picks by index: with 1000 samples, p50 is element 500
// and p99 element 990. With no samples it sets nothing.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

void BM_VerdictThroughLibrary(benchmark::State& state) {
  Rig& rig = Rig::Get();
  // Each benchmark thread has its own connection; only the rig is shared.
  kpi::sim::SimClient c;
  if (!rig.ok() || !c.Connect(rig.socket())) {
    state.SkipWithError("needs root, the simulator and libHastrel");
    return;
  }
  std::vector<double> us;
  uint64_t n = 0;
  // Keeps the file ids of the threads apart: thread 0 counts up from 1 << 40, thread 1 from 2 <<
  // 40.
  const uint64_t base = (static_cast<uint64_t>(state.thread_index()) + 1) << 40;
  for (auto _ : state) {
    kpi::sim::InjectRequest r;
    // Fields that are not set below go out as zero.
    std::memset(&r, 0, sizeof(r));
    r.pid = 30000 + state.thread_index();
    r.ppid = 1;
    r.uid = 501;
    std::strcpy(r.proc_name, "bench");
    // With type 1 this is the pair that the trace prints as READ_DATA on a VREG.
    r.action = 0x2;
    r.vnode_type = 1;
    r.mount_kind = kpi::sim::kMountLocal;
    r.data_size = r.total_size = 4096;
    r.fs_id = 5;
    r.file_id = base + (++n) + (static_cast<uint64_t>(state.iterations()) << 20);
    std::snprintf(r.path, sizeof(r.path), "/bench/t%d/f%llu", static_cast<int>(state.thread_index()),
                  static_cast<unsigned long long>(r.file_id));
    // The clock starts once the request is built, so formatting the path is not part of the
    // sample.
    auto t0 = std::chrono::steady_clock::now();
    int32_t answer = 0;
    if (c.Inject(r, &answer) != 0) state.SkipWithError("inject failed");
    // The end time is taken before push_back runs, so growth of the vector does not count in the
    // sample, though it does in the benchmark's own time.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, us);
}

// The floor: one bare request and reply on the simulator's socket.
void BM_SocketRoundTripFloor(benchmark::State& state) {
  // Uses the same rig, so the floor is measured with the library loaded and its scanner running,
  // as in the verdict benchmark.
  Rig& rig = Rig::Get();
  kpi::sim::SimClient c;
  if (!rig.ok() || !c.Connect(rig.socket())) {
    state.SkipWithError("needs root, the simulator and libHastrel");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    c.Ping(nullptr);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, us);
}

// Wall-clock time is reported because the callers mostly wait for other threads and the simulator,
// which their own CPU time would not show. One thread gives the plain latency, eight show the
// effect of load.
BENCHMARK(BM_SocketRoundTripFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_VerdictThroughLibrary)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
