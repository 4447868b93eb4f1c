// The scanner run: one connection to the driver's user client, its request
// queue, the worker pool and the reader thread.
#pragma once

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
// What the reader does with one entry taken from the queue.
enum class EntryAction { kStop, kRestart, kSkip, kRecord };
// kRecord fills *record and *version, and only after every field of the
// entry was checked; anything malformed is skipped.
EntryAction ClassifyQueueEntry(const uint8_t* buf, uint32_t size, VnodeWatcherData_3_* record, uint32_t* version);

// Sends one verdict in the format of the record version.
IOReturn SetScanResult(iokit::Connection& conn, const VnodeWatcherData_3_& record, uint32_t verdict,
                       uint32_t version);

}  // namespace qx::hastrel
