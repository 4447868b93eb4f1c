// Native layer of the scan bridge: the scanner library's entry points
// resolved into a table, engine instances, and the two C callbacks the
// engine calls back into the agent with.
//
// The engine never receives an address of ours as callback context: the
// context is a 32-bit scanner id that the package layer looks up in its
// registry, so a late callback can never reach freed memory.
#pragma once

#include <cstdint>

#include "core/base/dynamic_library.h"
#include "engine/include/qxscan.h"

namespace tavro::scan {

// One loaded scanner library; allocated zero-filled by GoScanSDKLoad.
struct QXScanLib {
  base::DynamicLibrary* handle;
  InitializeParams params;
  fnThreatScanner_InitializeEx InitializeEx;
  fnThreatScanner_CreateInstance CreateInstance;
  fnThreatScanner_SetIntOption SetIntOption;
  fnThreatScanner_SetStringOption SetStringOption;
  fnThreatScanner_SetScanCallback2 SetScanCallback2;
  fnThreatScanner_ScanPath ScanPath;
  fnThreatScanner_ScanObject ScanObject;
  fnThreatScanner_ScanObjectByHandle ScanObjectByHandle;
  fnThreatScanner_ScanMemoryEx ScanMemoryEx;
  fnThreatScanner_InitializeMemoryScan InitializeMemoryScan;
  fnThreatScanner_UninitializeMemoryScan UninitializeMemoryScan;
  fnThreatScanner_SetPasswordCallback SetPasswordCallback;
  fnThreatScanner_SetExtCallback SetExtCallback;
  fnThreatScanner_GetOption GetOption;
  fnThreatScanner_GetScanStatistics GetScanStatistics;
  fnThreatScanner_DestroyInstance DestroyInstance;
  fnThreatScanner_Uninitialize Uninitialize;
  fnThreatScanner_GetDatabaseInformation GetDatabaseInformation;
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

inline constexpr int kProfileOnDemand = 1;
inline constexpr int kProfileOnAccess = 2;

// Engine option ids the bridge sends.
inline constexpr int32_t kEngineOptArchives = 26;
inline constexpr int32_t kEngineOptEmails = 27;
inline constexpr int32_t kEngineOptAbort = 56;

// Opens `path` (lazy binding) and resolves the eighteen entry points in
// table order; null when the library cannot be opened or lacks a name.
QXScanLib* GoScanSDKLoad(const char* path);
// Closes the library and releases the table; nothing for null. Does not
// call ThreatScanner_Uninitialize.
void GoScanSDKUnload(QXScanLib* lib);
// Fills the initialisation record and calls ThreatScanner_InitializeEx.
// `client_id` must stay valid for as long as the library may read the record.
int32_t GoScanSDKInit(QXScanLib* lib, const char* plugins, const char* client_id);
QXScanner* GoScannerNew(QXScanLib* lib);
// Creates the engine instance, sends the set-up options of `profile` and
// attaches the progress callback with `context`.
int32_t GoScannerInit(QXScanner* s, int profile, void* context);
int32_t GoScannerSetOpt(QXScanner* s, int32_t option, int32_t value);
int32_t GoScanObject(QXScanner* s, const char* path, int32_t object_type, int32_t flag);
void GoScannerFree(QXScanner* s);
int32_t GoGetDatabaseInformation(QXScanner* s, uint32_t* signatures, int64_t* update_time);

}  // namespace tavro::scan

extern "C" {
// Exported to the engine. The context is a scanner id.
uint32_t goScannerInitCallback(void* context, uint32_t code, uint32_t param, void* data);
void goScanProgressCallback(ScanCbkParams* params, int32_t* action, void* context);
}
