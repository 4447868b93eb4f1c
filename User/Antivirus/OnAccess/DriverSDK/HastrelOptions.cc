// The option exports: library options in the option store, driver options
// as commands to the driver, and the log and trace descriptors.
#include <cstring>
#include <functional>

#include "Kernel/kpi/kern_types.h"
#include "User/Antivirus/OnAccess/DriverSDK/HastrelCommon.h"
#include "User/Antivirus/OnAccess/DriverSDK/KernelCommunication.h"
#include "User/Antivirus/OnAccess/DriverSDK/Singleton.h"

namespace qx::hastrel {
namespace {

namespace k = com_Quovane_iokit_av_const;

// Must name the same ids as Slot: an id accepted here but absent there would report success
// without any callback being read or stored.
bool IsCallbackOption(uint32_t id) {
  switch (id) {
    case FL_OPT_START_CALLBACK:
    case FL_OPT_STOP_CALLBACK:
    case FL_OPT_WORKER_INIT_CALLBACK:
    case FL_OPT_WORKER_FINALIZE_CALLBACK:
    case FL_OPT_RESTART_CALLBACK:
    case FL_OPT_SCAN_CALLBACK:
      return true;
    default:
      return false;
  }
}

// Takes the driver mutex itself. LibOption calls it with the callback lock held, so the order is
// callback lock first, driver mutex second.
bool Connected() {
  std::lock_guard lock(DriverMutex());
  return CurrentConnectionLocked() != nullptr;
}

// Passes the matching field by reference to a generic callable, since the callbacks differ in
// type. An unknown id calls nothing, so LibOption checks IsCallbackOption first.
template <typename Fn>
void Slot(Callbacks& c, uint32_t id, Fn&& fn) {
  switch (id) {
    case FL_OPT_START_CALLBACK:
      fn(c.start);
      break;
    case FL_OPT_STOP_CALLBACK:
      fn(c.stop);
      break;
    case FL_OPT_WORKER_INIT_CALLBACK:
      fn(c.worker_init);
      break;
    case FL_OPT_WORKER_FINALIZE_CALLBACK:
      fn(c.worker_finalize);
      break;
    case FL_OPT_RESTART_CALLBACK:
      fn(c.restart);
      break;
    case FL_OPT_SCAN_CALLBACK:
      fn(c.scan);
      break;
  }
}

// Hands new log settings to the reader's and workers' contexts. Called
// without the shared lock: the driver mutex comes first.
void PushToThreads(const std::function<void(QXAsl*)>& fn) {
  std::lock_guard lock(DriverMutex());
  Shared().registry.ForEach(fn);
}

void PushLogFd(int fd) {
  PushToThreads([fd](QXAsl* c) { c->SetLogFdProtected(fd); });
}

// Reads into *out when `out` is given, else sets `value`.
FLSTATUS LibOption(uint32_t id, uint32_t sub, uint64_t value, uint64_t* out) {
  SharedState& s = Shared();
  if (!QXFltLib_Init()) return FL_STATUS_NO_MEMORY;
  if (IsCallbackOption(id)) {
    // Callbacks change only between runs, so a run sees one fixed set. The
    // callback lock comes first: a setter waits for running callbacks and
    // then finds the connection as it is.
    if (out != nullptr) {
      std::shared_lock lock(s.callback_lock);
      if (Connected()) return FL_STATUS_OPTION_REFUSED;
      Slot(s.callbacks, id, [&](auto& slot) { *out = reinterpret_cast<uint64_t>(slot); });
    } else {
      std::unique_lock lock(s.callback_lock);
      if (Connected()) return FL_STATUS_OPTION_REFUSED;
      Slot(s.callbacks, id, [&](auto& slot) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(static_cast<uintptr_t>(value));
      });
    }
    return FL_STATUS_SUCCESS;
  }
  if (out != nullptr) {
    std::shared_lock lock(s.shared_lock);
    switch (id) {
      case FL_OPT_DEBUG_LOG:
        *out = (s.flags & FL_LIB_DEBUG_LOG) ? 1 : 0;
        return FL_STATUS_SUCCESS;
      case FL_OPT_TRACE:
        *out = (s.flags & FL_LIB_TRACE) ? 1 : 0;
        return FL_STATUS_SUCCESS;
      case FL_OPT_LIB_FLAGS_OR:
        return FL_STATUS_INVALID_PARAMETER_3;
      // No descriptor reads as 0, matching the setter, where 0 means none.
      case FL_OPT_LOG_FD: {
        int fd = s.log.GetLogFd();
        *out = fd >= 0 ? static_cast<uint64_t>(fd) : 0;
        return FL_STATUS_SUCCESS;
      }
      case FL_OPT_LIB_FLAGS:
        return FL_STATUS_NOT_SUPPORTED;
      default:
        return FL_STATUS_OPTION_REFUSED;
    }
  }
  std::unique_lock lock(s.shared_lock);
  switch (id) {
    case FL_OPT_DEBUG_LOG: {
      if (value != 0) {
        s.flags |= FL_LIB_DEBUG_LOG;
      } else {
        s.flags &= ~FL_LIB_DEBUG_LOG;
      }
      s.log.AddFlags(QXAsl::kSilent, value == 0);
      // PushToThreads takes the driver mutex, and DriverOption takes the shared lock while holding
      // that mutex. Keeping the shared lock here would reverse the order and could deadlock.
      lock.unlock();
      PushToThreads([&s](QXAsl* c) { c->SetLowFlags(s.log.flags()); });
      return FL_STATUS_SUCCESS;
    }
    case FL_OPT_TRACE: {
      int fd = -1;
      if (value != 0) {
        s.flags |= FL_LIB_TRACE;
        // The shared lock is held at this call, which passes false; FlGetTraceFile passes true and
        // holds no lock.
        fd = GetTraceForWrite(false);
      } else {
        s.flags &= ~FL_LIB_TRACE;
      }
      // Off hands out -1, which cancels descriptors still pending.
      s.log.SetLogFdProtected(fd);
      lock.unlock();
      PushLogFd(fd);
      return FL_STATUS_SUCCESS;
    }
    case FL_OPT_LIB_FLAGS_OR:
      if (value < 1024) return FL_STATUS_INVALID_PARAMETER_3;
      s.flags |= static_cast<uint32_t>(value);
      return FL_STATUS_SUCCESS;
    case FL_OPT_LOG_FD: {
      int err = s.log.SetLogFdProtected(value == 0 ? -1 : static_cast<int>(value));
      if (err != 0) return errnoToFLSTATUS(err);
      // Read back while still locked, so the threads receive the descriptor the log now reports
      // rather than the raw argument.
      int fd = s.log.GetLogFd();
      lock.unlock();
      PushLogFd(fd);
      return FL_STATUS_SUCCESS;
    }
    case FL_OPT_LIB_FLAGS:
      // The low 16 bits are off limits, and this check precedes the one on `sub`: 0x10001 is
      // refused whatever the operation. Operation 1 sets the given bits, 2 clears them, and 0
      // ignores the value and clears the whole upper half, so 0x30030 becomes 0x30.
      if (value & 0xFFFF) return FL_STATUS_INVALID_PARAMETER_3;
      if (sub == 1) {
        s.flags |= static_cast<uint32_t>(value);
      } else if (sub == 2) {
        s.flags &= ~static_cast<uint32_t>(value);
      } else if (sub == 0) {
        s.flags &= 0xFFFFu;
      } else {
        return FL_STATUS_INVALID_PARAMETER_2;
      }
      return FL_STATUS_SUCCESS;
    default:
      return FL_STATUS_OPTION_REFUSED;
  }
}

// The driver mutex is held from the connection lookup until the command returns. The connection is
// checked before the id, so without one even an unknown option yields FL_STATUS_NO_CONNECTION.
// Only the low 32 bits of the value reach the driver.
FLSTATUS DriverOption(uint32_t id, uint64_t value) {
  std::lock_guard lock(DriverMutex());
  std::shared_ptr<qx::iokit::Connection> conn = CurrentConnectionLocked();
  if (!conn) return FL_STATUS_NO_CONNECTION;
  int32_t v = static_cast<int32_t>(value);
  // `sub` starts uninitialised: each case must set it or return before the command is sent.
  int32_t command = k::kCmdOption, sub;
  switch (id) {
    case FL_OPT_MAX_TIMEOUTS:
      sub = k::kOptMaxTimeouts;
      break;
    case FL_OPT_EXCLUDE_PID:
      sub = k::kOptExcludePid;
      break;
    case FL_OPT_REMOVE_EXCLUDED_PID:
      sub = k::kOptIncludePid;
      break;
    case FL_OPT_CLEAR_EXCLUDED_PIDS:
      sub = k::kOptClearPids;
      break;
    case FL_OPT_INVALIDATE_CACHE:
      sub = k::kOptFlushCache;
      break;
    // The option is a negative, so a nonzero value clears the cache bit. The driver gets the whole
    // flag word, not the caller's value; it is copied under the shared lock, which is released at
    // the end of this case, before the command goes out.
    case FL_OPT_DISABLE_VERDICT_CACHE: {
      sub = k::kOptOptionWord;
      SharedState& s = Shared();
      std::unique_lock shared(s.shared_lock);
      if (value != 0) {
        s.flags &= ~kLibVerdictCacheBit;
      } else {
        s.flags |= kLibVerdictCacheBit;
      }
      v = static_cast<int32_t>(s.flags);
      break;
    }
    case FL_OPT_DRIVER_COMMAND_101:
    case FL_OPT_DRIVER_COMMAND_102:
      // The value picks the sub-command and is not sent itself: option 102 with value 2 becomes
      // command 102, sub-command 0x20, argument 0.
      if (value != 1 && value != 2) return FL_STATUS_INVALID_PARAMETER_3;
      command = id == FL_OPT_DRIVER_COMMAND_101 ? 101 : 102;
      sub = value == 1 ? 0x10 : 0x20;
      v = 0;
      break;
    default:
      return FL_STATUS_NOT_SUPPORTED;
  }
  return kern_return_tToFLSTATUS(CommandDriver(*conn, command, sub, v));
}

}  // namespace
}  // namespace qx::hastrel

using namespace qx::hastrel;

extern "C" {

FLSTATUS FlSetOpt(uint32_t option, uint32_t sub_option, uint64_t value) {
  Shared();
  if (option & FL_OPT_LIBRARY_BIT) return LibOption(option, sub_option, value, nullptr);
  return DriverOption(option, value);
}

FLSTATUS FlGetOpt(uint32_t option, uint64_t, uint64_t* value) {
  if (!(option & FL_OPT_LIBRARY_BIT)) return FL_STATUS_NOT_SUPPORTED;
  // LibOption takes a null pointer to mean a write, so letting one through would turn this read
  // into setting the option to 0.
  if (value == nullptr) return FL_STATUS_INVALID_PARAMETER_3;
  return LibOption(option, 0, 0, value);
}

// `size` counts the terminating NUL: "abcd" passes with 5 and is refused with 4. Zero must be
// ruled out before the terminator check, where size - 1 would wrap around.
FLSTATUS FlSetOptVarlen(uint32_t option, uint64_t, uint32_t size, const char* text) {
  if (text == nullptr) return FL_STATUS_INVALID_PARAMETER_4;
  if (size == 0) return FL_STATUS_INVALID_PARAMETER_3;
  if (text[size - 1] != '\0') return FL_STATUS_INVALID_PARAMETER_4;
  std::lock_guard lock(DriverMutex());
  std::shared_ptr<qx::iokit::Connection> conn = CurrentConnectionLocked();
  if (!conn) return FL_STATUS_NO_CONNECTION;
  if (option != FL_OPT_STRING_COMMAND) return FL_STATUS_NOT_SUPPORTED;
  // The name field holds 1024 bytes: a longer text is refused before any
  // byte of it is copied.
  if (size > com_Quovane_iokit_av_const::kPathMax) return kern_return_tToFLSTATUS(kpi::kIOReturnBadArgument);
  // Zeroed first because the whole structure is sent, including the part of the name field beyond
  // the text.
  QXStrCommand_ command{};
  command.type = 105;
  command.name_length = size;
  memcpy(command.name, text, size);
  return kern_return_tToFLSTATUS(
      conn->CallStruct(com_Quovane_iokit_av_const::kSelectorStrCommand, &command, sizeof(command)));
}

FLSTATUS FlSetLogFile(int fd) {
  // Widening through int64_t keeps the sign, so -1 is still -1 when LibOption narrows it back to
  // int. If this step fails, the trace option stays as it was.
  FLSTATUS st = FlSetOpt(FL_OPT_LOG_FD, 0, static_cast<uint64_t>(static_cast<int64_t>(fd)));
  if (st != FL_STATUS_SUCCESS) return st;
  return FlSetOpt(FL_OPT_TRACE, 0, 0);
}

// A failed read and a missing descriptor both come back as 0.
int FlGetLogFile(void) {
  uint64_t fd = 0;
  if (FlGetOpt(FL_OPT_LOG_FD, 0, &fd) != FL_STATUS_SUCCESS) return 0;
  return static_cast<int>(fd);
}

FLSTATUS FlSetTraceFile(int fd) {
  SharedState& s = Shared();
  bool trace_on;
  {
    // The scope ends before FlSetOpt is called, because LibOption locks the same shared lock and
    // it cannot be taken twice by one thread.
    std::unique_lock lock(s.shared_lock);
    s.trace_pending = fd == 0 ? -1 : fd;
    trace_on = (s.flags & FL_LIB_TRACE) != 0;
  }
  // With trace already on, setting it again makes LibOption fetch the trace descriptor anew and
  // hand it to the log and the running threads. With trace off, the descriptor is just stored
  // until the option is switched on.
  if (trace_on) FlSetOpt(FL_OPT_TRACE, 0, 1);
  return FL_STATUS_SUCCESS;
}

// Any negative descriptor is reported as 0, the same value FlSetTraceFile takes for none.
int FlGetTraceFile(void) {
  int fd = GetTraceForWrite(true);
  return fd >= 0 ? fd : 0;
}

}  // extern "C"
