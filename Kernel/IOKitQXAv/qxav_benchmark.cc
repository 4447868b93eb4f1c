// Accesses through the simulated kernel: injector -> kernel -> client that
// answers at once -> kernel -> injector, with and without verdict-cache
// hits, beside the floor of one bare round trip on the same socket.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"
#include "Kernel/kpi/data_queue.h"
#include "Kernel/kpi/sim_client.h"

// Handed to posix_spawn, so the simulator inherits this environment. A QXKSIM_CLOCK_RATE set here
// therefore affects the run, while the log path is overridden by an argument.
extern char** environ;

namespace {

namespace proto = com_Quovane_iokit_av_protocol;
using namespace com_Quovane_iokit_av_const;

// One simulator and one answering client for the whole run.
class Rig {
 public:
  // The function-local static is built once even if several benchmark threads arrive together, and
  // is destroyed at normal exit, which stops the simulator.
  static Rig& Get() {
    static Rig rig;
    return rig;
  }
  bool ok() const { return ok_; }
  const std::string& socket() const { return socket_; }

  ~Rig() {
    // The reader uses client_, so it is joined before the disconnect. The simulator is reaped
    // before its socket and log are unlinked, and rmdir needs the directory empty.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    client_.Disconnect();
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      int st;
      waitpid(daemon_, &st, 0);
    }
    if (!dir_.empty()) {
      unlink(socket_.c_str());
      unlink((dir_ + "/k.log").c_str());
      rmdir(dir_.c_str());
    }
  }

 private:
  // Any failed step returns with ok_ still false, and the benchmarks then skip. The destructor
  // tests each resource, so it copes with a half-built rig.
  Rig() {
    // The simulator refuses to run without root, so there is no point in spawning it.
    if (geteuid() != 0) return;
    char tmpl[] = "/tmp/qxav-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    socket_ = dir_ + "/k.sock";
    std::string bin = std::string(TAVRO_BIN_DIR) + "/qxksimd", log = dir_ + "/k.log";
    char* argv[] = {bin.data(), const_cast<char*>("--socket"), socket_.data(), const_cast<char*>("--log"),
                    log.data(), nullptr};
    if (posix_spawn(&daemon_, bin.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    // The spawned process needs time to open its socket: up to 200 tries 25 ms apart, about 5
    // seconds in all.
    for (int i = 0; i < 200 && !client_.Connect(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The conditions run left to right and stop at the first failure, so the session is open
    // before its port, queue and command are set up.
    if (!client_.connected() || client_.Open(kServiceClass, 0) != 0 || client_.RegisterNotificationPort(1, 0) != 0 ||
        client_.MapMemory(0, &queue_, &queue_size_) != 0 ||
        client_.CallMethod(kSelectorCommand3, {1, static_cast<uint64_t>(getpid()),
                                               kLibraryProtocolVersion | kOptionFileIdCache}) != 0) {
      return;
    }
    // Started last, because Answer needs the mapped queue. From here until the join in the
    // destructor, only that thread uses client_.
    reader_ = std::thread([this] { Answer(); });
    ok_ = true;
  }

  void Answer() {
    uint8_t buf[kRecordSize];
    while (!stop_) {
      // Reset on each pass, since the dequeue call receives its address and may change it.
      uint32_t size = sizeof(buf);
      if (kpi::DataQueueDequeue(queue_, queue_size_, buf, &size) != kpi::DequeueResult::kOk) {
        client_.WaitForNotification(20);
        continue;
      }
      auto e = proto::ParseQueueEntry(buf, size);
      // Entries flagged as no-wait or no-reply expect no verdict.
      if (e.kind != proto::EntryKind::kRecord || (e.record.flags & (kFlagNoWait | kFlagNoReply))) continue;
      uint8_t r[32];
      // The verdict carries the path checksum and request id of the entry it answers.
      proto::EncodeScanResult({e.record.path_crc32, e.record.request_id, kVerdictClean}, r);
      client_.CallMethod(kSelectorScanResult, {}, r, 32);
    }
  }

  bool ok_ = false;
  std::string dir_, socket_;
  pid_t daemon_ = -1;
  kpi::sim::SimClient client_;
  void* queue_ = nullptr;
  size_t queue_size_ = 0;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Sorts the samples in place and picks percentiles by index: with 200 samples, p50 is element 100
// and p99 is element 198. An empty set returns early, as there is nothing to index.
void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<int64_t>(us.size()));
}

kpi::sim::InjectRequest Request(const std::string& path, uint64_t file_id) {
  kpi::sim::InjectRequest r;
  // Clears the whole record first, so fields not set below are zero.
  std::memset(&r, 0, sizeof(r));
  r.pid = 30000;
  r.ppid = 1;
  r.uid = 501;
  std::strcpy(r.proc_name, "bench");
  r.action = 0x2;
  r.vnode_type = 1;
  r.mount_kind = kpi::sim::kMountLocal;
  r.data_size = r.total_size = 4096;
  r.fs_id = 5;
  r.file_id = file_id;
  // snprintf cuts a path that is too long and still ends it with a NUL.
  std::snprintf(r.path, sizeof(r.path), "%s", path.c_str());
  return r;
}

void Inject(benchmark::State& state, bool cache_hits) {
  Rig& rig = Rig::Get();
  if (!rig.ok()) {
    state.SkipWithError("needs root and the simulator");
    return;
  }
  // Each benchmark thread has its own connection, so threads don't share one client object.
  kpi::sim::SimClient c;
  if (!c.Connect(rig.socket())) {
    state.SkipWithError("connect failed");
    return;
  }
  std::vector<double> us;
  uint64_t n = 0;
  // Gives each thread its own range of file ids, 2^40 apart: thread 0 starts at 1 << 40 and thread
  // 7 at 8 << 40.
  const uint64_t base = (static_cast<uint64_t>(state.thread_index()) + 1) << 40;
  for (auto _ : state) {
    // Distinct files miss the cache; one file per thread hits it after its first access.
    uint64_t id = cache_hits ? base : base + (++n) + (static_cast<uint64_t>(state.iterations()) << 20);
    auto r = Request("/bench/t" + std::to_string(state.thread_index()) + "/f" + std::to_string(id), id);
    // The clock starts after the request is built, so string formatting is not part of the sample.
    auto t0 = std::chrono::steady_clock::now();
    int32_t answer = 0;
    if (c.Inject(r, &answer) != 0) state.SkipWithError("inject failed");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  Report(state, us);
}

void BM_AccessAnsweredByClient(benchmark::State& state) { Inject(state, false); }
void BM_AccessAnsweredFromCache(benchmark::State& state) { Inject(state, true); }

// The floor: one bare request and reply on the simulator's socket.
void BM_SocketRoundTripFloor(benchmark::State& state) {
  Rig& rig = Rig::Get();
  kpi::sim::SimClient c;
  // Testing the rig first avoids a connection attempt when no simulator is running.
  if (!rig.ok() || !c.Connect(rig.socket())) {
    state.SkipWithError("needs root and the simulator");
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

// Real time is used because the work happens in another process, and the waiting thread's CPU time
// would miss most of it.
BENCHMARK(BM_SocketRoundTripFloor)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AccessAnsweredByClient)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_AccessAnsweredFromCache)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
