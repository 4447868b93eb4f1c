#include "User/Antivirus/OnAccess/DriverSDK/KernelCommunication.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "Kernel/kpi/data_queue.h"
#include "Kernel/kpi/kern_types.h"
#include "User/Antivirus/OnAccess/DriverSDK/Load.h"
#include "User/Antivirus/OnAccess/DriverSDK/QXEvent.h"
#include "User/Antivirus/OnAccess/DriverSDK/ScanPool.h"
#include "User/Antivirus/OnAccess/DriverSDK/Singleton.h"
#include "User/Antivirus/OnAccess/DriverSDK/Trace.h"
#include "User/_common/Projects/CommonBase/self_process.h"

namespace qx::hastrel {
namespace {

namespace proto = com_Quovane_iokit_av_protocol;
namespace k = com_Quovane_iokit_av_const;

constexpr const char* kReaderIdent = "Hastrel_DriverComm";
constexpr const char* kWorkerIdent = "Hastrel_Scanner";

// Kept alive by both the reader and the restart thread, whichever ends last.
struct RestartRecord {
  uint32_t code = static_cast<uint32_t>(QX_RETURN_RESTART);
  uint32_t flags = kRestartFlags;
  std::atomic<bool> reopen{false};
};

// A worker's log context, made when the worker starts and gone with it.
thread_local std::unique_ptr<QXAsl> t_worker_log;

struct Run {
  std::shared_ptr<qx::iokit::Connection> connection;         // the library's reference
  std::shared_ptr<iokit::Connection> reader_connection;  // the queue part's reference
  void* queue = nullptr;
  size_t queue_size = 0;
  std::unique_ptr<ScanPool> pool;
  std::atomic<uint32_t> last_version{0};
  std::atomic<bool> stop_reader{false};
  uint32_t exit_status = 0;
  // Wakes the reader that waits for the restart callback's consent or for
  // a stop request.
  QXEvent restart_event;
  QXAsl reader_log;
  std::thread restart_thread;
  std::thread reader;  // last: joined before anything above goes
};

std::mutex g_driver_mutex;
std::mutex g_driver_mutex_for_creation;

// Made on first use and freed by the unload guard below, after the run has
// ended, so that no thread of the library ever meets a destroyed record.
std::atomic<Run*> g_run{nullptr};

Run& TheRun() {
  Run* run = g_run.load();
  if (run != nullptr) return *run;
  std::lock_guard lock(g_driver_mutex_for_creation);
  run = g_run.load();
  if (run == nullptr) {
    run = new Run();
    g_run.store(run);
  }
  return *run;
}

void CallStop() {
  SharedState& s = Shared();
  std::shared_lock lock(s.callback_lock);
  if (s.callbacks.stop) s.callbacks.stop(kCallbackCode, s.callbacks.context);
}

void NewScanBlocking(uint32_t index, const VnodeWatcherData_3_& record,
                     const std::shared_ptr<iokit::Connection>& conn) {
  uint32_t flags = ScanFlagsFor(record);
  uint32_t verdict = QX_SCAN_RESULT_CLEAN;
  {
    SharedState& s = Shared();
    std::shared_lock lock(s.callback_lock);
    if (s.callbacks.scan) {
      char path[k::kPathMax];
      memcpy(path, record.path, sizeof(path));
      path[sizeof(path) - 1] = '\0';
      uint64_t size = record.data_size == 0 ? ~uint64_t{0} : record.data_size;
      uint32_t code = s.callbacks.scan(index, static_cast<int32_t>(record.pid), path, nullptr, record.sequence, size,
                                       flags, 0, 0, s.callbacks.context);
      verdict = VerdictForResult(code);
    }
  }
  if (record.flags & k::kFlagNoWait) return;
  SetScanResult(*conn, record, verdict, TheRun().last_version.load());
}

// Trace lines are written only while the reader's own context speaks,
// i.e. while debug logging is on.
void TraceRecord(const VnodeWatcherData_3_& record) {
  QXAsl* context = ThreadLogContext();
  if (context == nullptr || (context->flags() & QXAsl::kSilent)) return;
  int fd = GetTraceForWrite(true);
  if (fd >= 0) VNodeTrace(fd, record, ScanFlagsFor(record));
}

IOReturn SendOpen(iokit::Connection& conn) {
  return CommandDriver(conn, k::kCmdOpen, static_cast<int32_t>(getpid()),
                       static_cast<int32_t>(OptionWordFor(LibFlags())));
}

// Waits for and takes one queue entry. `record` is filled and `dispatch`
// set when a valid request is to be scanned.
IOReturn GetNext(Run& run, VnodeWatcherData_3_* record, bool* dispatch) {
  *dispatch = false;
  while (!kpi::DataQueueDataAvailable(run.queue, run.queue_size)) {
    if (run.stop_reader.load()) return QX_RETURN_STOP;
    // A stop request wakes the wait (CommDriverClean).
    int w = run.reader_connection->WaitForData(-1);
    if (w < 0) return kpi::kIOReturnIPCError;
  }
  uint8_t buf[k::kRecordSize];
  uint32_t size = sizeof(buf);
  kpi::DequeueResult d = kpi::DataQueueDequeue(run.queue, run.queue_size, buf, &size);
  if (d != kpi::DequeueResult::kOk) {
    Log(kError, "IODataQueueDequeu_: %x\n", static_cast<unsigned>(d));
    // Nothing was taken, so reading on would see the same entry forever.
    return kpi::kIOReturnError;
  }
  uint32_t version = 0;
  switch (ClassifyQueueEntry(buf, size, record, &version)) {
    case EntryAction::kStop:
      return QX_RETURN_STOP;
    case EntryAction::kRestart:
      return QX_RETURN_RESTART;
    case EntryAction::kSkip:
      return kpi::kIOReturnSuccess;
    case EntryAction::kRecord:
      break;
  }
  run.last_version.store(version);
  TraceRecord(*record);
  *dispatch = ShouldDispatch(*record);
  return kpi::kIOReturnSuccess;
}

void ThreadRestart(std::shared_ptr<RestartRecord> record) {
  bool answer = false;
  {
    SharedState& s = Shared();
    std::shared_lock lock(s.callback_lock);
    if (s.callbacks.restart) answer = s.callbacks.restart(record->code, record->flags, s.callbacks.context);
  }
  if (!answer) return;  // the run stays idle until the host stops it
  QXEvent& event = TheRun().restart_event;
  event.Lock();
  record->reopen.store(true);
  event.Signal(false);
  event.UnLock();
}

void ThreadDriverComm() {
  Run& run = TheRun();
  AttachThreadLog(ThreadRegistry::kReader, &run.reader_log, kReaderIdent);
  IOReturn result = kpi::kIOReturnSuccess;
  while (result == kpi::kIOReturnSuccess) {
    VnodeWatcherData_3_ record;
    bool dispatch = false;
    result = GetNext(run, &record, &dispatch);
    if (result == kpi::kIOReturnSuccess && dispatch) {
      std::lock_guard lock(g_driver_mutex);
      if (!run.pool) {
        result = kpi::kIOReturnNotOpen;
        break;
      }
      ScanPool::AddResult added = run.pool->Add(record);
      if (added == ScanPool::AddResult::kFull) {
        // Flooded: answer at once rather than queue without limit.
        if (!(record.flags & k::kFlagNoWait))
          SetScanResult(*run.reader_connection, record, QX_SCAN_RESULT_NO_VERDICT, run.last_version.load());
      } else if (added == ScanPool::AddResult::kStopped) {
        result = Int_errnoTokern_return_t(ENOMEM);
      }
    }
    if (result == QX_RETURN_RESTART) {
      auto restart = std::make_shared<RestartRecord>();
      if (run.restart_thread.joinable()) run.restart_thread.join();
      try {
        run.restart_thread = std::thread(ThreadRestart, restart);
      } catch (...) {
        break;
      }
      run.restart_event.Lock();
      while (!restart->reopen.load() && !run.stop_reader.load()) run.restart_event.Wait(false);
      run.restart_event.UnLock();
      if (restart->reopen.load() && !run.stop_reader.load()) {
        result = kern_return_tToFLSTATUS(SendOpen(*run.reader_connection));
      }
    }
  }
  if (run.restart_thread.joinable()) run.restart_thread.join();
  uint32_t exit_status = result == QX_RETURN_STOP ? 0 : static_cast<uint32_t>(result);
  std::unique_ptr<ScanPool> pool;
  {
    std::lock_guard lock(g_driver_mutex);
    pool = std::move(run.pool);
  }
  pool.reset();  // joins the workers outside the driver mutex: they never take it
  CallStop();
  std::lock_guard lock(g_driver_mutex);
  if (run.reader_connection) {
    QXDriverComm_Clean(*run.reader_connection);
    run.reader_connection.reset();
  }
  // The run is over: a later start opens a new one, a later stop finds none.
  run.connection.reset();
  run.queue = nullptr;
  run.queue_size = 0;
  run.exit_status = exit_status;
  run.last_version.store(0);
  Log(kDebug, "reader ended: %#x", exit_status);
  DetachThreadLog(ThreadRegistry::kReader, &run.reader_log);
}

// Ends the run; the caller holds `lock` on the driver mutex.
FLSTATUS CommDriverClean(bool final, std::unique_lock<std::mutex>& lock) {
  Run& run = TheRun();
  if (!run.connection) {
    lock.unlock();
    if (run.reader.joinable()) run.reader.join();
    return FL_STATUS_SCANNER_NOT_STARTED;
  }
  FLSTATUS status = FL_STATUS_SUCCESS;
  if (run.reader.joinable()) {
    if (final) {
      run.stop_reader.store(true);
      run.restart_event.Signal(true);
      status = kern_return_tToFLSTATUS_Weak(CommandDriver(*run.connection, k::kCmdClose, k::kCloseFinal, 0));
    } else {
      run.stop_reader.store(true);
      run.restart_event.Signal(true);
    }
    // A reader waiting on an empty queue looks at its stop request now. The
    // reader drops its part only under the driver mutex, which is held here.
    if (run.reader_connection) run.reader_connection->Wake();
    // The reader tears its own part down; the queue stays mapped until it
    // has ended.
    run.connection.reset();
    std::thread reader = std::move(run.reader);
    lock.unlock();
    reader.join();
    return status;
  }
  std::unique_ptr<ScanPool> pool = std::move(run.pool);
  if (run.reader_connection) {
    QXDriverComm_Clean(*run.reader_connection);
    run.reader_connection.reset();
  }
  // Nothing may find the unmapped queue afterwards.
  run.queue = nullptr;
  run.queue_size = 0;
  run.connection.reset();
  lock.unlock();
  pool.reset();
  return status;
}

// A library unloaded with a scanner run would leave its threads running
// code that is gone.
struct UnloadGuard {
  ~UnloadGuard() {
    if (g_run.load() != nullptr) {
      FlStopScanner();
      delete g_run.exchange(nullptr);
    }
    ReleaseShared();
  }
} g_unload_guard;

}  // namespace

std::mutex& DriverMutex() { return g_driver_mutex; }

std::shared_ptr<iokit::Connection> CurrentConnectionLocked() { return TheRun().connection; }

IOReturn CommandDriver(iokit::Connection& conn, int32_t command, int32_t sub, int32_t value) {
  auto widen = [](int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  return conn.CallScalar(k::kSelectorCommand3, {widen(command), widen(sub), widen(value)});
}

IOReturn QXDriverComm_Clean(iokit::Connection& conn) {
  IOReturn r = conn.UnmapQueue();
  if (r != kpi::kIOReturnSuccess) Log(kError, "DriverComm_Clea_: (%d)\n", r);
  return r;
}

IOReturn CommandStringDriver_SkipPID_Common(iokit::Connection& conn, pid_t pid, int32_t type, bool by_name) {
  IOReturn r = kpi::kIOReturnSuccess;
  uid_t effective = 0, real = 0;
  char path[k::kPathMax];
  char name[17] = {};
  int err = 0;
  if (pid == 0) {
    err = EINVAL;
  } else if ((err = qx::common::GetUids(pid, &effective, &real)) == 0 && effective != real) {
    // A process running with borrowed rights is not excluded.
    err = EINVAL;
  } else if (err == 0 && (err = qx::common::GetCmdLine(pid, path, sizeof(path))) == 0) {
    err = qx::common::ProcessNameFromPID(pid, name);
  }
  if (err != 0) {
    r = Int_errnoTokern_return_t(err);
  } else {
    uint8_t command[sizeof(QXStrCommand_)];
    proto::EncodeStrCommand(type, static_cast<int32_t>(pid), by_name ? name : "", command);
    r = conn.CallStruct(k::kSelectorStrCommand, command, sizeof(command));
  }
  if (r != kpi::kIOReturnSuccess) {
    Log(kDebug, "SkipPID((%#x), %u): %x(%u)\n", static_cast<unsigned>(gettid()), static_cast<unsigned>(pid),
        static_cast<unsigned>(r), static_cast<unsigned>(r));
  }
  return r;
}

static void ExcludeNotificationDaemon(iokit::Connection& conn) {
  if (getuid() != 0) return;
  pid_t pid = 0;
  int err = qx::common::PidFromProcessName(kNotificationDaemonName, &pid);
  // Hosts without the daemon are the common case; the line says so.
  if (err != 0) {
    Log(kError, "CommDriverInit_Pro: failed exclusion: %d\n", err);
    return;
  }
  CommandStringDriver_SkipPID_Common(conn, pid, k::kStrNotifyOnly, true);
}

EntryAction ClassifyQueueEntry(const uint8_t* buf, uint32_t size, VnodeWatcherData_3_* record, uint32_t* version) {
  if (size == 0) {
    Log(kError, "QXDriverComm_WorkLoop_, wrong size: %u(%u)", 0u, k::kControlMax + 1);
    return EntryAction::kSkip;
  }
  if (size <= k::kControlMax) {
    if (buf[0] == k::kControlStop) return EntryAction::kStop;
    if (buf[0] == k::kControlRestart) return EntryAction::kRestart;
    Log(kError, "QXDriverComm_WorkLoop_, unknown message: %u (%u)", buf[0], size);
    return EntryAction::kSkip;
  }
  // Every field is checked (magic, version, sizes, path length and its NUL)
  // before any is used; older versions are widened. Each refusal names the
  // check that failed.
  uint32_t magic = 0, v = 0;
  memcpy(&magic, buf, sizeof(magic));
  memcpy(&v, buf + 4, sizeof(v));
  if (magic != k::kMagic) {
    Log(kCritical, "[vwd] Validate_1: %x", magic);
    return EntryAction::kSkip;
  }
  bool known = v == 1 || ((v == 2 || v == 3) && size >= k::kV3HeaderSize + 1);
  if (!known || size > k::kRecordSize) {
    Log(kCritical, "[vwd] Validate_2: %u", v);
    return EntryAction::kSkip;
  }
  // The path as the entry's own version lays it out; bytes past the entry
  // read as zero.
  uint8_t whole[k::kRecordSize] = {};
  memcpy(whole, buf, size);
  uint32_t length = 0;
  const uint8_t* path = nullptr;
  uint32_t header = 0;
  if (v == 1) {
    memcpy(&length, whole + offsetof(VnodeWatcherData_1_, path_length), sizeof(length));
    path = whole + offsetof(VnodeWatcherData_1_, path);
    header = k::kV1HeaderSize;
  } else {
    memcpy(&length, whole + offsetof(VnodeWatcherData_3_, path_length), sizeof(length));
    path = whole + offsetof(VnodeWatcherData_3_, path);
    header = k::kV3HeaderSize;
  }
  if (length < 1 || length > k::kPathMax || size < header + length) {
    Log(kCritical, "[vwd] Validate_4(%u): %u", v, length);
    return EntryAction::kSkip;
  }
  if (path[length - 1] != '\0') {
    Log(kCritical, "[vwd] Validate_5: %d", static_cast<int>(static_cast<int8_t>(path[length - 1])));
    return EntryAction::kSkip;
  }
  proto::ParsedEntry entry = proto::ParseQueueEntry(buf, size);
  if (entry.kind != proto::EntryKind::kRecord) {
    Log(kCritical, "[vwd] Validate_2: %u", v);
    return EntryAction::kSkip;
  }
  *record = entry.record;
  *version = entry.version;
  return EntryAction::kRecord;
}

IOReturn SetScanResult(iokit::Connection& conn, const VnodeWatcherData_3_& record, uint32_t verdict,
                       uint32_t version) {
  if (record.flags & k::kFlagNoReply) return QX_RETURN_NO_REPLY;
  uint8_t out[32];
  proto::EncodeScanResult({record.path_crc32, record.request_id, verdict}, out);
  if (version >= 3) return conn.CallStruct(k::kSelectorScanResult, out, sizeof(out));
  return conn.CallStruct(k::kSelectorScanResultOld, out, kScanResult1Size);
}

}  // namespace qx::hastrel

using namespace qx::hastrel;

extern "C" {

FLSTATUS FlStartScanner2(uint8_t load, uint32_t threads, uint64_t, uint64_t, uint64_t, uint64_t, void* context) {
  Shared();
  if (!QXFltLib_Init()) return FL_STATUS_NO_MEMORY;
  Run& run = TheRun();
  {
    std::lock_guard lock(g_driver_mutex);
    if (run.connection) return FL_STATUS_SCANNER_ALREADY_STARTED;
  }
  uint8_t running = 0;
  FLSTATUS q = FlQueryDriver(nullptr, &running);
  if (q != FL_STATUS_SUCCESS) return q;
  if (!running) {
    if (!load) return FL_STATUS_DRIVER_NOT_PUBLISHED;
    FLSTATUS s = FlStartDriver(0, nullptr);
    if (s != FL_STATUS_SUCCESS) return s;
  }
  std::unique_lock lock(g_driver_mutex);
  if (run.connection) return FL_STATUS_SCANNER_ALREADY_STARTED;
  // A reader that ended by itself is still to be joined.
  if (run.reader.joinable()) {
    std::thread old = std::move(run.reader);
    lock.unlock();
    old.join();
    lock.lock();
    if (run.connection) return FL_STATUS_SCANNER_ALREADY_STARTED;
  }
  run.exit_status = 0;
  run.stop_reader.store(false);
  std::shared_ptr<qx::iokit::Connection> conn;
  FLSTATUS st = kern_return_tToFLSTATUS(DriverGetConnection_Base(NAME_DRIVER_AV, &conn));
  if (st != FL_STATUS_SUCCESS) return st;
  void* queue = nullptr;
  size_t queue_size = 0;
  IOReturn r = conn->MapQueue(&queue, &queue_size);
  if (r != kpi::kIOReturnSuccess) {
    Log(kError, "DriverComm_Ini_: (%d)\n", r);
    conn->Close();
    return kern_return_tToFLSTATUS(r);
  }
  run.connection = conn;
  run.reader_connection = conn;
  run.queue = queue;
  run.queue_size = queue_size;
  // The system's notification daemon reacts to file changes; its own
  // accesses are only reported, never held up.
  ExcludeNotificationDaemon(*conn);
  lock.unlock();
  SharedState& s = Shared();
  // The driver mutex is not held while the host's start callback runs, so
  // the host may stop the run meanwhile; every step after it checks that
  // the run is still the one opened here.
  auto still_ours = [&run, &conn] { return run.connection == conn && run.queue != nullptr; };
  {
    std::unique_lock cb(s.callback_lock);  // the callback lock comes first
    lock.lock();
    bool ours = still_ours();
    lock.unlock();
    s.callbacks.context = ours ? context : nullptr;
    if (!ours) return FL_STATUS_SCANNER_NOT_STARTED;
  }
  {
    std::shared_lock cb(s.callback_lock);
    if (s.callbacks.start && s.callbacks.start(kCallbackCode, s.callbacks.context) != 0) {
      cb.unlock();
      lock.lock();
      if (!still_ours()) return FL_STATUS_START_REFUSED;
      CommDriverClean(false, lock);
      return FL_STATUS_START_REFUSED;
    }
  }
  lock.lock();
  if (!still_ours()) {
    // Stopped by the host while it accepted the run: the host was told the
    // run started, so it hears of its end too.
    lock.unlock();
    CallStop();
    return FL_STATUS_SCANNER_NOT_STARTED;
  }
  run.pool = std::make_unique<ScanPool>(
      threads,
      [conn](uint32_t index, const VnodeWatcherData_3_& record) { NewScanBlocking(index, record, conn); },
      [](uint32_t index, uint32_t flags) {
        t_worker_log = std::make_unique<QXAsl>();
        AttachThreadLog(ThreadRegistry::kWorker, t_worker_log.get(), kWorkerIdent);
        SharedState& st = Shared();
        std::shared_lock cb(st.callback_lock);
        if (st.callbacks.worker_init) st.callbacks.worker_init(index, flags, st.callbacks.context);
      },
      [](uint32_t index, uint32_t flags) {
        {
          SharedState& st = Shared();
          std::shared_lock cb(st.callback_lock);
          if (st.callbacks.worker_finalize) st.callbacks.worker_finalize(index, flags, st.callbacks.context);
        }
        DetachThreadLog(ThreadRegistry::kWorker, t_worker_log.get());
        t_worker_log.reset();
      });
  if (run.reader.joinable()) return FL_STATUS_SCANNER_ALREADY_STARTED;
  try {
    run.reader = std::thread(ThreadDriverComm);
  } catch (...) {
    std::unique_ptr<ScanPool> pool = std::move(run.pool);
    QXDriverComm_Clean(*run.reader_connection);
    run.reader_connection.reset();
    run.connection.reset();
    lock.unlock();
    pool.reset();
    CallStop();
    return FL_STATUS_THREAD_START_FAILED;
  }
  r = SendOpen(*conn);
  if (r == kpi::kIOReturnSuccess) return FL_STATUS_SUCCESS;
  CommDriverClean(true, lock);
  return kern_return_tToFLSTATUS(r);
}

FLSTATUS FlStopScanner(void) {
  std::unique_lock lock(g_driver_mutex);
  return CommDriverClean(true, lock);
}

}  // extern "C"
