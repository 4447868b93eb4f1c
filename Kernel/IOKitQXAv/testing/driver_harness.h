// Drives the driver through the kernel layer in the test's own process: a
// loaded service, one user client opened for a fake client process, the
// queue read straight from its memory, accesses performed through the kauth
// scopes as the simulator performs them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kernel/IOKitQXAv/IOKitQXAv.h"
#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"
#include "Kernel/kpi/clock.h"
#include "Kernel/kpi/data_queue.h"
#include "Kernel/kpi/iolog.h"
#include "Kernel/kpi/kthread.h"
#include "Kernel/kpi/sim_server.h"

namespace qxav_testing {

namespace proto = com_Quovane_iokit_av_protocol;
using namespace com_Quovane_iokit_av_const;

// A notification port that tests can wait on.
class TestPort : public kpi::NotificationPort {
 public:
  // Called from whichever thread queues an entry, so the count changes under the lock and a signal
  // sent just before a Wait is not lost.
  void SendDataAvailable() override {
    std::lock_guard<std::mutex> l(mu_);
    ++signals_;
    cv_.notify_all();
  }
  // Returns at once when a signal came earlier. The count is reset to 0, so three signals wake one
  // Wait, and a caller has to look at the queue itself instead of expecting one entry per signal.
  bool Wait(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(mu_);
    bool ok = cv_.wait_for(l, d, [&] { return signals_ > 0; });
    signals_ = 0;
    return ok;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int signals_ = 0;
};

// Builds a vnode access by the process "reader". Pid, parent, user and name match the entry that
// DriverHarness puts into its process table, so a test that passes another pid may need to add
// that process as well.
inline kpi::sim::InjectRequest Access(const std::string& path, uint32_t action = 0x2, int32_t pid = 2000) {
  kpi::sim::InjectRequest r;
  std::memset(&r, 0, sizeof(r));
  r.scope = 0;
  r.pid = pid;
  r.ppid = 1;
  r.uid = 501;
  std::strcpy(r.proc_name, "reader");
  r.action = action;
  r.vnode_type = 1;
  r.mount_kind = kpi::sim::kMountLocal;
  std::strcpy(r.mount_on, "/data");
  std::strcpy(r.mount_from, "/dev/sda1");
  r.data_size = 100;
  r.total_size = 100;
  r.fs_id = 7;
  // The same path always has the same file id.
  uint64_t h = 1469598103934665603ull;
  for (char c : path) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  // Setting the lowest bit keeps the id from ever being 0.
  r.file_id = h | 1;
  // An overlong path is cut to the field's size, while the file id above comes from the whole
  // path.
  std::snprintf(r.path, sizeof(r.path), "%s", path.c_str());
  return r;
}

// Starts from an ordinary access and then switches the scope to file operations, where the action
// field carries the kind of operation.
inline kpi::sim::InjectRequest FileOp(int kind, const std::string& path, const std::string& path2 = "",
                                      bool modified = false, int32_t pid = 2000) {
  kpi::sim::InjectRequest r = Access(path, 0, pid);
  r.scope = 1;
  r.action = static_cast<uint32_t>(kind);
  r.fileop_flags = modified ? 2 : 0;
  std::snprintf(r.path2, sizeof(r.path2), "%s", path2.c_str());
  return r;
}

// The process table, log sink and clock rate are process-wide, and the destructor resets them, so
// two harnesses must not exist at the same time. The constructor does not start a session; a test
// calls Open for that.
class DriverHarness {
 public:
  // Table, sink and clock rate are set before the driver is loaded, so that its start already sees
  // them. At the default rate of 10, a kernel time-out of 11 s passes in 1.1 s.
  explicit DriverHarness(double clock_rate = 10.0) {
    kpi::SetProcessTable(&procs);
    kpi::SetLogSink(&log);
    kpi::SetClockRate(clock_rate);
    procs.Add(client);
    procs.Add({1, 0, 0, "launchd"});
    procs.Add({2000, 1, 501, "reader"});
    kext = std::make_unique<kpi::KextHost>(IOKitQXAvPersonality());
    kext->Load();
    service = kpi::KextHost::FindPublished(kServiceClass);
    uc = NewUserClient(client);
    port = new TestPort;
    Scoped([&] { uc->registerNotificationPort(port, 1, 0); });
    kpi::IOOptionBits o;
    Scoped([&] { uc->clientMemoryForType(0, &o, &memory); });
  }

  // The order matters. The responder uses the client, memory and port, so it stops first. The
  // client is closed before the references are released, and the kernel threads are joined before
  // the process table and log sink they may use are taken away.
  ~DriverHarness() {
    StopResponder();
    if (uc) Scoped([&] { uc->clientClose(); });
    if (memory) memory->release();
    if (uc) uc->release();
    port->release();
    if (service) service->release();
    kext.reset();
    kpi::JoinKernelThreads();
    kpi::SetProcessTable(nullptr);
    kpi::SetLogSink(nullptr);
    kpi::SetClockRate(1.0);
  }

  // The caller has to release the result, as the destructor does for `uc`. It is null when
  // ServiceOpen hands nothing back.
  com_Quovane_iokit_av_UserClient* NewUserClient(const kpi::ProcInfo& who) {
    kpi::IOUserClient* out = nullptr;
    kpi::task t{who.pid, who.uid, who.name};
    kpi::KextHost::ServiceOpen(service, t, 0, &out);
    return static_cast<com_Quovane_iokit_av_UserClient*>(out);
  }

  template <typename F>
  void Scoped(F f, const kpi::ProcInfo* who = nullptr) {
    // For as long as this object lives, the driver sees `who`, or the harness's client by default,
    // as the current process.
    kpi::CurrentProcessScope s(who ? *who : client);
    f();
  }

  // `on` directs the call to another user client and `who` makes it come from another process, for
  // tests with several clients. The arguments point into `scalars`, which lives until the call
  // returns.
  kpi::IOReturn Call(uint32_t selector, std::vector<uint64_t> scalars, const void* data = nullptr,
                     uint32_t size = 0, com_Quovane_iokit_av_UserClient* on = nullptr,
                     const kpi::ProcInfo* who = nullptr) {
    kpi::IOExternalMethodArguments a;
    a.scalarInput = scalars.data();
    a.scalarInputCount = static_cast<uint32_t>(scalars.size());
    a.structureInput = data;
    a.structureInputSize = size;
    kpi::IOReturn r = 0;
    Scoped([&] { r = (on ? on : uc)->externalMethod(selector, &a); }, who);
    return r;
  }

  kpi::IOReturn Open(uint32_t options = kLibraryProtocolVersion | kOptionNetworkImage | kOptionFileIdCache) {
    return Call(kSelectorCommand3, {1, static_cast<uint64_t>(client.pid), options});
  }
  kpi::IOReturn Close(bool final_close = false) { return Call(kSelectorCommand3, {2, final_close ? 255u : 0u, 0}); }
  // The values go through uint32_t so that a negative one is not sign-extended: -1 is passed as
  // 0xFFFFFFFF, not as 64 set bits.
  kpi::IOReturn Option(int32_t sub, int32_t value) {
    return Call(kSelectorCommand3, {6, static_cast<uint64_t>(static_cast<uint32_t>(sub)),
                                    static_cast<uint64_t>(static_cast<uint32_t>(value))});
  }

  // The verdict carries the record's own checksum and request id, which tie it to the waiting
  // access.
  kpi::IOReturn Answer(const VnodeWatcherData_3_& r, uint32_t verdict) {
    proto::ScanResult s{r.path_crc32, r.request_id, verdict};
    uint8_t b[32];
    proto::EncodeScanResult(s, b);
    return Call(kSelectorScanResult, {}, b, 32);
  }

  // One queue entry, or false when none came within `wait`.
  bool Next(std::vector<uint8_t>* entry, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      uint8_t buf[kRecordSize];
      uint32_t size = sizeof(buf);
      auto r = kpi::DataQueueDequeue(memory->getBytesNoCopy(), memory->getLength(), buf, &size);
      if (r == kpi::DequeueResult::kOk) {
        entry->assign(buf, buf + size);
        return true;
      }
      // Checked after the dequeue, so a wait of 0 still takes an entry that is already there;
      // Drain relies on this.
      auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::milliseconds(0)) return false;
      // Waits for a signal, but for 20 ms at most before looking at the queue again.
      port->Wait(std::min<std::chrono::milliseconds>(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                                     std::chrono::milliseconds(20)));
    }
  }

  // Entries of other kinds are taken from the queue and dropped. The wait starts anew after each
  // of them, so the total can exceed `wait`.
  bool NextRecord(VnodeWatcherData_3_* rec, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
    std::vector<uint8_t> e;
    while (Next(&e, wait)) {
      auto p = proto::ParseQueueEntry(e.data(), e.size());
      if (p.kind == proto::EntryKind::kRecord) {
        *rec = p.record;
        return true;
      }
    }
    return false;
  }

  std::vector<std::vector<uint8_t>> Drain() {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> e;
    while (Next(&e, std::chrono::milliseconds(0))) out.push_back(e);
    return out;
  }

  static int Perform(const kpi::sim::InjectRequest& r) { return kpi::sim::PerformAccess(r); }
  // For accesses that block until a verdict: the test thread stays free to read the record and
  // answer. The request is copied, so the caller's may go away.
  static std::future<int> PerformAsync(const kpi::sim::InjectRequest& r) {
    return std::async(std::launch::async, [r] { return kpi::sim::PerformAccess(r); });
  }

  // A client thread that answers every record that wants a verdict.
  void StartResponder(std::function<uint32_t(const VnodeWatcherData_3_&)> verdict) {
    // Set before the thread starts, which would otherwise find it false and end at once.
    responding_ = true;
    responder_ = std::thread([this, verdict] {
      while (responding_) {
        std::vector<uint8_t> e;
        if (!Next(&e, std::chrono::milliseconds(50))) continue;
        auto p = proto::ParseQueueEntry(e.data(), e.size());
        // Held through the verdict and the answer, so once Seen() shows a record, its answer has
        // been sent. The verdict function must therefore not call Seen or ClearSeen, which would
        // deadlock.
        std::lock_guard<std::mutex> l(seen_mu_);
        seen_.push_back(p);
        if (p.kind != proto::EntryKind::kRecord) continue;
        if (p.record.flags & (kFlagNoWait | kFlagNoReply)) continue;
        Answer(p.record, verdict(p.record));
      }
    });
  }
  // Can be called twice or without a responder, as the destructor does. The thread notices the
  // flag after its current wait of up to 50 ms.
  void StopResponder() {
    responding_ = false;
    if (responder_.joinable()) responder_.join();
  }
  // Returns a copy, so the caller can go through it while the responder keeps adding entries.
  std::vector<proto::ParsedEntry> Seen() {
    std::lock_guard<std::mutex> l(seen_mu_);
    return seen_;
  }
  void ClearSeen() {
    std::lock_guard<std::mutex> l(seen_mu_);
    seen_.clear();
  }
  // Waits until the responder has read `n` entries.
  bool WaitSeen(size_t n, std::chrono::milliseconds d = std::chrono::milliseconds(3000)) {
    // Counts entries of every kind since the last ClearSeen.
    auto deadline = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Seen().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  kpi::FakeProcessTable procs;
  kpi::CapturingLogSink log;
  kpi::ProcInfo client{1000, 1, 0, "qxclient"};
  std::unique_ptr<kpi::KextHost> kext;
  // The pointers from here on are references released by hand in the destructor, not owned by
  // smart pointers.
  kpi::IOService* service = nullptr;
  com_Quovane_iokit_av_UserClient* uc = nullptr;
  TestPort* port = nullptr;
  kpi::IOMemoryDescriptor* memory = nullptr;

 private:
  std::atomic<bool> responding_{false};
  std::mutex seen_mu_;
  std::vector<proto::ParsedEntry> seen_;
  std::thread responder_;
};

}  // namespace qxav_testing
