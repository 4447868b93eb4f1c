/*
 * Turns the driver library's raw calls into steps that can be repeated without error, and routes
 * the library's callbacks back to the right source. Init restarts the driver and hands over the
 * callbacks; Start passes a source id as the context pointer. The library returns that context
 * with each scan request, and the scan callback looks the id up in the registry and answers with
 * the source's verdict. The state held here is a package logger behind a mutex, which the restart
 * callback uses because it has no source to log through.
 */
#include "core/ap/hastrel_bridge.h"

#include <unistd.h>

#include <cinttypes>
#include <mutex>

#include "core/ap/registry.h"
#include "core/ap/sdk_notification_source.h"
#include "base/error.h"

namespace tavro::ap {
namespace {

bool Usable(const HastrelLib* record) { return record != nullptr; }

// Exactly one status becomes success, so each caller names the code that means its goal was
// already met. A different informational code passes through: scanner-not-started coming from
// StopDriver is still reported by GoHastrelClose.
FLSTATUS Fold(FLSTATUS status, FLSTATUS informational) {
  return status == informational ? FL_STATUS_SUCCESS : status;
}

// Hands both callbacks to the library; the scan callback's status is the
// result (the library refuses callback options while it is connected).
FLSTATUS SetCallbacks(HastrelLib* record) {
  // Option values are 64-bit integers, so the function address goes through uintptr_t before it is
  // widened.
  record->SetOpt(FL_OPT_RESTART_CALLBACK, 0,
                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&goTimeoutCallback)));
  return record->SetOpt(FL_OPT_SCAN_CALLBACK, 0,
                        static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&goApScanCallback)));
}

// A pid widened with its sign to the 64-bit option value.
uint64_t PidValue(int32_t pid) { return static_cast<uint64_t>(static_cast<int64_t>(pid)); }

std::mutex& PackageLoggerMu() {
  static std::mutex mu;
  return mu;
}
log::Logger& PackageLoggerRef() {
  // Allocated once and never freed, so no destructor runs on it at process exit while a late
  // callback may still copy it.
  static log::Logger* log = new log::Logger();
  return *log;
}

}  // namespace

std::unique_ptr<HastrelLib> GoHastrelLoad(const std::string& path) { return QXHastrel::Load(path); }

void GoHastrelUnload(std::unique_ptr<HastrelLib>& record) { record.reset(); }

// Needs a library without a connected scanner. Otherwise the callback step at the end is refused
// and FL_STATUS_OPTION_REFUSED becomes the result, although the restart has already been
// requested.
FLSTATUS GoHastrelInit(HastrelLib* record) {
  if (!Usable(record)) return FL_STATUS_INVALID_PARAMETER;
  // The value of running decides nothing; the calls need somewhere to write it, and the restart is
  // requested either way.
  uint8_t registered = 0, running = 0;
  FLSTATUS status = record->QueryDriver(&registered, &running);
  if (status != FL_STATUS_SUCCESS) return status;
  if (!registered) return FL_STATUS_DRIVER_NOT_LOADED;
  // Restart: a running driver is stopped and loaded again.
  status = Fold(record->StartDriver(1, &running), FL_STATUS_DRIVER_ALREADY_LOADED);
  if (status != FL_STATUS_SUCCESS) return status;
  return SetCallbacks(record);
}

FLSTATUS GoHastrelStart(HastrelLib* record, int32_t threads, int32_t context) {
  if (!Usable(record)) return FL_STATUS_INVALID_PARAMETER;
  // The status is dropped because a repeated start finds the library connected, where callback
  // options are refused; that refusal must not fail a start that is otherwise fine.
  SetCallbacks(record);
  // The context is the source id, sign-extended to pointer width.
  void* ctx = reinterpret_cast<void*>(static_cast<intptr_t>(context));
  // An already started scanner falls through to the exclusion below, which is then sent again. If
  // that exclusion fails, its status is returned while the scanner keeps running, so the caller
  // still has to stop it.
  FLSTATUS status = Fold(record->StartScanner2(0, static_cast<uint32_t>(threads), 0, 0, 0, 0, ctx),
                         FL_STATUS_SCANNER_ALREADY_STARTED);
  if (status != FL_STATUS_SUCCESS) return status;
  // The agent's own file accesses must never wait for its own verdicts.
  return record->SetOpt(FL_OPT_EXCLUDE_PID, 0, PidValue(static_cast<int32_t>(getpid())));
}

FLSTATUS GoHastrelStop(HastrelLib* record) {
  if (!Usable(record)) return FL_STATUS_INVALID_PARAMETER;
  return Fold(record->StopScanner(), FL_STATUS_SCANNER_NOT_STARTED);
}

// Stops the driver but leaves the library loaded and the record usable; GoHastrelUnload is the
// step that closes it.
FLSTATUS GoHastrelClose(HastrelLib* record) {
  if (!Usable(record)) return FL_STATUS_INVALID_PARAMETER;
  return Fold(record->StopDriver(), FL_STATUS_DRIVER_NOT_RUNNING);
}

// Nothing is folded here: before a start the caller sees FL_STATUS_NO_CONNECTION.
FLSTATUS GoHastrelExcludePid(HastrelLib* record, int32_t pid) {
  if (!Usable(record)) return FL_STATUS_INVALID_PARAMETER;
  return record->SetOpt(FL_OPT_EXCLUDE_PID, 0, PidValue(pid));
}

FLSTATUS GoHastrelRemoveExcludePid(HastrelLib* record, int32_t pid) {
  if (!Usable(record)) return FL_STATUS_INVALID_PARAMETER;
  return record->SetOpt(FL_OPT_REMOVE_EXCLUDED_PID, 0, PidValue(pid));
}

FLSTATUS GoHastrelInvalidateCache(HastrelLib* record) {
  if (!Usable(record)) return FL_STATUS_INVALID_PARAMETER;
  // Without a connection the driver has no cache worth emptying.
  return Fold(record->SetOpt(FL_OPT_INVALIDATE_CACHE, 0, 1), FL_STATUS_NO_CONNECTION);
}

FLSTATUS GoCheckDriverStatus(HastrelLib* record, uint8_t* registered, uint8_t* running) {
  // Checked before the record, so a null out-pointer wins over a null library when both are wrong.
  if (registered == nullptr || running == nullptr) return FL_STATUS_INVALID_PARAMETER;
  if (!Usable(record)) return FL_STATUS_NO_LIBRARY;
  return record->QueryDriver(registered, running);
}

std::string StatusText(FLSTATUS status) {
  // The signed cast copies bit 31 into the upper half, and the unsigned cast then fits the hex
  // format. For example, 0xC000000D prints as ffffffffc000000d, while 0x0000000A prints as a.
  return base::Sprintf("%" PRIx64, static_cast<uint64_t>(static_cast<int64_t>(status)));
}

void SetPackageLogger(log::Logger log) {
  std::lock_guard<std::mutex> lock(PackageLoggerMu());
  PackageLoggerRef() = std::move(log);
}

log::Logger PackageLogger() {
  std::lock_guard<std::mutex> lock(PackageLoggerMu());
  // The copy is made under the lock, so the caller logs without holding it and a concurrent
  // SetPackageLogger cannot change the object in use.
  return PackageLoggerRef();
}

}  // namespace tavro::ap

extern "C" uint32_t goApScanCallback(uint32_t worker, int32_t pid, PWCHAR path, int32_t* reserved,
                                     uint64_t seq, uint64_t size, uint32_t flags,
                                     uint64_t reserved1, uint64_t reserved2, void* context) {
  // Only the low 32 bits of the context carry the id.
  const auto id = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
  // The sign extension done at start is undone by the truncation: id -3 travels as a pointer with
  // all upper bits set, and its low half 0xfffffffd reads as -3 again. The shared pointer keeps
  // the source alive until Deliver returns, even if it is unregistered meanwhile.
  auto source = tavro::ap::ShimLookupInstance(id);
  // A request that arrives after its source was unregistered is let through instead of being held
  // or denied.
  if (!source) return FL_VERDICT_ALLOW_UNCACHED;
  // A null path is delivered as an empty view, since a string_view must not be built from a null
  // pointer. Note that size comes before seq here, the reverse of the callback's own order.
  return source->Deliver(pid, path ? std::string_view(path) : std::string_view(), flags, size, seq);
}

extern "C" bool goTimeoutCallback(uint32_t status, uint32_t flags, void* context) {
  tavro::ap::PackageLogger().Warn("request_restart called from driver",
                                  {{"status", uint64_t{status}}, {"flags", uint64_t{flags}}, {"ret", true}});
  return true;
}
