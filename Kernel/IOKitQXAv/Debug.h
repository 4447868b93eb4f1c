// Kernel log lines of the driver, exactly as written.
#pragma once

#include "Kernel/kpi/vfs.h"

namespace com_Quovane_iokit_av_log {

// The start text has no conversions and is passed as the argument of a "%s" format. Entries with
// conversions serve as the format itself, so their order and types must match the call.
inline constexpr const char* kStartKext = "[qxiokit] [debug] start kext";
inline constexpr const char* kStartFailed = "[qxiokit] [error] Start failed\n";
inline constexpr const char* kGetPathFailed = "[qxiokit] [error] vn_getpath_ failed: %d (request: %ld)\n";
// Used through TracePath with error 0, which supplies just the path and the file flag.
inline constexpr const char* kNoMount = "[qxiokit_uc] [error] no mount for for %s (%u)\n";
// Needs a nonzero error in TracePath, since only then is a value passed for %d.
inline constexpr const char* kGetAttrFailed = "[qxiokit_uc] [error] vnode_getattr(%d) for %s (%u)\n";
inline constexpr const char* kNoFsid = "[qxiokit_uc] [error] no fsid for %s (%u)\n";
inline constexpr const char* kNoFileId = "[qxiokit_uc] [error] no fileid for %s (%u)\n";
// The first number is the calling process, the second the pid that it claimed.
inline constexpr const char* kWrongPid = "[qxiokit] [error] wrong PID %u(%u)\n";
inline constexpr const char* kCache1InitFailed = "[qxiokit] [error] cache1 initialization failed\n";
inline constexpr const char* kListenVnode = "[qxiokit] [error] kauth_listen_scope vnode\n";
inline constexpr const char* kListenFileOp = "[qxiokit] [error] kauth_listen_scope file op\n";
inline constexpr const char* kAddFailed = "[qxiokit] [error] NewAccess, failed to add to the scanning queue: %s\n";
inline constexpr const char* kAlreadyRemoved =
    "[qxiokit] [warning] m_scanning.Add: retain count is 1 => object already removed (deny: %x)\n";
// Both numbers are counters: the sequence number of the rejected entry, then the current request
// counter. Neither is a size of the queue.
inline constexpr const char* kQueueFull = "[qxiokit] [error] %lu: IODataQueue full (%lu)\n";
inline constexpr const char* kNoAnswer = "[qxiokit] [warning] msleep unexpected: no answer\n";
inline constexpr const char* kSleepError = "[qxiokit] [warning] msleep error: %d\n";
// Takes the request id, pid, process name and path, in that order.
inline constexpr const char* kTimeout = "[qxiokit] [error] NewAccess_(%llu, %u (%s) -> %s): timeout\n";
inline constexpr const char* kTooManyTimeouts = "[qxiokit] [error] NewAccess (%llu): too many timeouts\n";
inline constexpr const char* kNotFound = "[qxiokit_uc] [warning] SetAndRemove_(%llu): not found(%x)\n";

}  // namespace com_Quovane_iokit_av_log

namespace com_Quovane_iokit_av_helper {

// Holds no state, so any thread may call it without a lock.
class UserClientDebug {
 public:
  // Logs `format` with (error, file text, is-file) when error is not 0, else
  // with (file text, is-file). The file text is the vnode's path.
  static void TracePath(const char* format, int error, kpi::vnode_t vp);
};

}  // namespace com_Quovane_iokit_av_helper
