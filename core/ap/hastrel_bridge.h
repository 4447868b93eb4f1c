// The native edge of real-time protection: loading libHastrel, the calls
// that fold "already in that state" results into success, and the two
// callbacks that the library calls back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "User/Antivirus/OnAccess/DriverSDK/include/Hastrel.h"
#include "core/ap/hastrel_lib.h"
#include "core/log/logger.h"

namespace tavro::ap {

// Opens `path` with lazy binding and looks up the six entry points; null
// when the library cannot be opened or lacks any of them.
std::unique_ptr<HastrelLib> GoHastrelLoad(const std::string& path);
// Closes the library and drops it; does nothing for a null pointer.
void GoHastrelUnload(std::unique_ptr<HastrelLib>& record);

// Each call below answers FL_STATUS_INVALID_PARAMETER for a null library,
// without calling anything.

// Queries the driver (must be registered), restarts it and hands both
// callbacks to the library.
FLSTATUS GoHastrelInit(HastrelLib* record);
// Hands both callbacks over, starts the scanner with `threads` workers and
// `context` (a source id), then excludes this process.
FLSTATUS GoHastrelStart(HastrelLib* record, int32_t threads, int32_t context);
FLSTATUS GoHastrelStop(HastrelLib* record);
FLSTATUS GoHastrelClose(HastrelLib* record);
FLSTATUS GoHastrelExcludePid(HastrelLib* record, int32_t pid);
FLSTATUS GoHastrelRemoveExcludePid(HastrelLib* record, int32_t pid);
FLSTATUS GoHastrelInvalidateCache(HastrelLib* record);
// FlQueryDriver as it comes; FL_STATUS_INVALID_PARAMETER when an out-pointer
// is null, FL_STATUS_NO_LIBRARY for a null record.
FLSTATUS GoCheckDriverStatus(HastrelLib* record, uint8_t* registered, uint8_t* running);

// A status as the text of error messages: the 32-bit value sign-extended to
// 64 bits, lower-case hexadecimal without prefix or leading zeros
// (0xC1000000 -> "ffffffffc1000000", 0x41000001 -> "41000001").
std::string StatusText(FLSTATUS status);

// The package logger ("apsdk" of the most recently built service), used by
// the load failure and the restart callback. Safe to set from any thread.
void SetPackageLogger(log::Logger log);
log::Logger PackageLogger();

}  // namespace tavro::ap

extern "C" {
// Scan callback handed to the library: routes the request to the source
// whose id is the low 32 bits of `context`; 13 when none is registered or
// the source has no callback.
uint32_t goApScanCallback(uint32_t worker, int32_t pid, PWCHAR path, int32_t* reserved,
                          uint64_t seq, uint64_t size, uint32_t flags, uint64_t reserved1,
                          uint64_t reserved2, void* context);
// Restart callback: logs the request and always allows the restart.
bool goTimeoutCallback(uint32_t status, uint32_t flags, void* context);
}
