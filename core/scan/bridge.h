// Native layer of the scan bridge: the scanner library's entry points
// resolved into a table, engine instances, and the two C callbacks the
// engine calls back into the agent with.
//
// The engine never receives an address of ours as callback context: the
// context is a 32-bit scanner id that the scanner layer (sdk.h) looks up in its
// registry, so a late callback can never reach freed memory.
#pragma once

#include <cstdint>

#include <memory>

#include "core/scan/scan_lib.h"
#include "engine/include/qxscan.h"

namespace tavro::scan {

// One loaded scanner library with the engine's initialisation record,
// which must outlive every use of the library.
struct QXScanLib {
  std::unique_ptr<ScanLib> sdk;
  InitializeParams params{};
};

// One engine instance; allocated zero-filled by GoScannerNew.
struct QXScanner {
  QXScanLib* lib;
  HTHREATSCANNER handle;
  int32_t reportMask;
  int32_t scanMask;
  int32_t maxArchiveSize;
  int32_t maxArchiveDepth;
  const char* extensions;
  const char* excludeExt;
  const char* excludePath;
};

// The scan profile of an engine instance: how it is set up, and which pool
// it belongs to.
enum class ScanProfile : int {
  kOnDemand = 1,
  kOnAccess = 2,
};
inline constexpr ScanProfile kProfileOnDemand = ScanProfile::kOnDemand;
inline constexpr ScanProfile kProfileOnAccess = ScanProfile::kOnAccess;
inline constexpr int ProfileNumber(ScanProfile p) { return static_cast<int>(p); }

// Opens `path` (lazy binding) and resolves the eighteen entry points in
// table order; null when the library cannot be opened or lacks a name.
QXScanLib* GoScanSDKLoad(const char* path);
// The same table over a library already at hand (a fake in tests).
QXScanLib* WrapScanLib(std::unique_ptr<ScanLib> sdk);
// Closes the library and releases the table; nothing for null. Does not
// call ThreatScanner_Uninitialize.
void GoScanSDKUnload(QXScanLib* lib);
// Fills the initialisation record and calls ThreatScanner_InitializeEx.
// `client_id` must stay valid for as long as the library may read the record.
int32_t GoScanSDKInit(QXScanLib* lib, const char* plugins, const char* client_id);
QXScanner* GoScannerNew(QXScanLib* lib);
// Creates the engine instance, sends the set-up options of `profile` (1
// on-demand, 2 on-access, other numbers no scan-mask options) and attaches
// the progress callback with `context`.
int32_t GoScannerInit(QXScanner* s, int profile, void* context);
int32_t GoScannerSetOpt(QXScanner* s, int32_t option, int32_t value);
int32_t GoScanObject(QXScanner* s, const char* path, int32_t object_type, int32_t flag);
// Scans the file open at `fd` (the engine reads it from its current offset);
// `path` is its name in reports and for in-place actions.
int32_t GoScanFileByHandle(QXScanner* s, int fd, const char* path, int32_t flag);
void GoScannerFree(QXScanner* s);
int32_t GoGetDatabaseInformation(QXScanner* s, uint32_t* signatures, int64_t* update_time);

}  // namespace tavro::scan

extern "C" {
// Exported to the engine. The context is a scanner id.
uint32_t goScannerInitCallback(void* context, uint32_t code, uint32_t param, void* data);
void goScanProgressCallback(ScanCbkParams* params, int32_t* action, void* context);
}
