// The scanner run: one connection to the driver's user client, its request
// queue, the worker pool and the reader thread.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "User/Antivirus/OnAccess/DriverSDK/HastrelCommon.h"
#include "User/_common/Projects/CommonKext/iokit_user.h"

namespace qx::hastrel {

// Guards the run record: connection, pool and reader thread.
std::mutex& DriverMutex();
// The run's connection (the library's reference); null when none. Call
// with the driver mutex held.
std::shared_ptr<iokit::Connection> CurrentConnectionLocked();

// One scalar command {command, sub-command, value} on the three-value selector.
IOReturn CommandDriver(iokit::Connection& conn, int32_t command, int32_t sub, int32_t value);
// Unmaps the connection's queue and logs a failure.
IOReturn QXDriverComm_Clean(iokit::Connection& conn);

// The short name of the system's notification daemon, excluded at start.
constexpr const char* kNotificationDaemonName = "notifyd";
// Excludes one process by a string command {type, pid, name} (types of
// the driver protocol: excluded, or only reported without a wait). The process
// must exist with equal effective and real user ids and a readable
// executable path and name; refusals are IOKit codes and are logged.
IOReturn CommandStringDriver_SkipPID_Common(iokit::Connection& conn, pid_t pid, int32_t type, bool by_name);

// What the reader does with one entry taken from the queue.
enum class EntryAction { kStop, kRestart, kSkip, kRecord };
// kRecord fills *record and *version, and only after every field of the
// entry was checked; anything malformed is skipped.
EntryAction ClassifyQueueEntry(const uint8_t* buf, uint32_t size, VnodeWatcherData_3_* record, uint32_t* version);

// Sends one verdict in the format of the record version.
IOReturn SetScanResult(iokit::Connection& conn, const VnodeWatcherData_3_& record, uint32_t verdict,
                       uint32_t version);

}  // namespace qx::hastrel
