/*
 * Passes the agent's scanner calls on to a ScanLib, so a loaded library and a test double run
 * through the same code. A QXScanLib is made and initialised first; scanners are then created on
 * it, set up with GoScannerInit, used and freed. They point at the library record without owning
 * it, so it must outlive them. Scan calls return a code, while findings arrive through the
 * progress callback, whose context is narrowed to an id and handed to the scanner layer.
 */
#include "core/scan/bridge.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tavro::scan {

// Handlers in the scanner layer (sdk.cc).
uint32_t HandleInitCallback(uint32_t id, uint32_t code, uint32_t param, void* data);
void HandleProgressCallback(uint32_t id, const ScanCbkParams* params, int32_t* action);

QXScanLib* GoScanSDKLoad(const char* path) {
  auto sdk = QXScanSDK::Load(path);
  if (!sdk) return nullptr;
  return WrapScanLib(std::move(sdk));
}

// If the allocation fails, `sdk` still owns the library and destroys it on return, so a null
// result leaves the caller nothing to release.
QXScanLib* WrapScanLib(std::unique_ptr<ScanLib> sdk) {
  if (!sdk) return nullptr;
  auto* lib = new (std::nothrow) QXScanLib();
  if (lib != nullptr) lib->sdk = std::move(sdk);
  return lib;
}

void GoScanSDKUnload(QXScanLib* lib) { delete lib; }

// The record lives inside `lib`, so the pointer given to the library stays valid until
// GoScanSDKUnload; a repeated call overwrites the same record.
int32_t GoScanSDKInit(QXScanLib* lib, const char* plugins, const char* client_id) {
  lib->params.nStructSize = sizeof(InitializeParams);
  lib->params.szQxncClientId = client_id;
  lib->params.fnInitCallback = goScannerInitCallback;
  return lib->sdk->InitializeEx(plugins, nullptr, nullptr, &lib->params);
}

// The zero fill gives a null handle, which tells GoScannerFree that no engine instance exists yet.
// Memory from calloc must be released with free, not delete.
QXScanner* GoScannerNew(QXScanLib* lib) {
  auto* s = static_cast<QXScanner*>(std::calloc(1, sizeof(QXScanner)));
  if (s == nullptr) return nullptr;
  s->lib = lib;
  s->maxArchiveSize = 0;
  s->maxArchiveDepth = 16;
  return s;
}

// The instance comes first because the options need its handle. If attaching the callback fails,
// the handle stays set, so the caller must still run GoScannerFree to destroy the instance.
int32_t GoScannerInit(QXScanner* s, int profile, void* context) {
  if (s == nullptr || s->lib == nullptr) return QXSCAN_E_INVALID_HANDLE;
  ScanLib& lib = *s->lib->sdk;
  int32_t code = lib.CreateInstance(&s->handle);
  if (code != 0) return code;
  // From an empty mask, on-demand gives 0x5C: bits 0x04, 0x08, 0x10 and 0x40 are sent as 1, and
  // 0x20, 0x100 and 0x200 as 0.
  if (profile == ProfileNumber(ScanProfile::kOnDemand)) s->scanMask |= 0x04 | 0x10 | 0x08 | 0x40;
  if (profile == ProfileNumber(ScanProfile::kOnAccess)) s->scanMask |= 0x10;
  auto bit = [s](int32_t mask) { return (s->scanMask & mask) != 0 ? 1 : 0; };
  HTHREATSCANNER h = s->handle;
  lib.SetIntOption(h, QXSCAN_OPT_FILE_TYPES, 1);
  lib.SetIntOption(h, QXSCAN_OPT_NO_REBOOT, 1);
  lib.SetIntOption(h, QXSCAN_OPT_MAX_ARCHIVE_SIZE, s->maxArchiveSize);
  lib.SetIntOption(h, QXSCAN_OPT_MAX_ARCHIVE_DEPTH, s->maxArchiveDepth);
  lib.SetIntOption(h, QXSCAN_OPT_HEURISTICS, bit(0x200));
  lib.SetIntOption(h, QXSCAN_OPT_CACHE, 0);
  lib.SetIntOption(h, QXSCAN_OPT_CLOUD, 0);
  lib.SetIntOption(h, QXSCAN_OPT_REPORT_ALL, (s->reportMask & 0x01) != 0 ? 1 : 0);
  lib.SetIntOption(h, QXSCAN_OPT_ARCHIVES, bit(0x04));
  lib.SetIntOption(h, QXSCAN_OPT_EMAILS, bit(0x08));
  lib.SetIntOption(h, QXSCAN_OPT_FILES, bit(0x10));
  lib.SetIntOption(h, QXSCAN_OPT_MAILBOXES, bit(0x20));
  lib.SetIntOption(h, QXSCAN_OPT_PACKED, bit(0x40));
  lib.SetIntOption(h, QXSCAN_OPT_INSTALLERS, bit(0x100));
  if (s->extensions != nullptr) lib.SetStringOption(h, QXSCAN_OPT_STR_EXTENSIONS, s->extensions);
  if (s->excludeExt != nullptr) lib.SetStringOption(h, QXSCAN_OPT_STR_EXCLUDE_EXT, s->excludeExt);
  if (s->excludePath != nullptr) lib.SetStringOption(h, QXSCAN_OPT_STR_EXCLUDE_PATH, s->excludePath);
  return lib.SetScanCallback2(h, goScanProgressCallback, context);
}

int32_t GoScannerSetOpt(QXScanner* s, int32_t option, int32_t value) {
  if (s == nullptr || s->lib == nullptr) return QXSCAN_E_INVALID_HANDLE;
  return s->lib->sdk->SetIntOption(s->handle, option, value);
}

// The three local results are dropped: the caller gets the return code here and the findings
// through the progress callback. A flag other than 1 is sent as 0.
int32_t GoScanObject(QXScanner* s, const char* path, int32_t object_type, int32_t flag) {
  if (s == nullptr) return QXSCAN_E_INVALID_HANDLE;
  int32_t status = 0, threat = 0;
  int64_t bytes = 0;
  return s->lib->sdk->ScanObject(s->handle, object_type, path, flag == 1 ? 1 : 0, &status, &threat,
                                 &bytes, 0, path);
}

int32_t GoScanFileByHandle(QXScanner* s, int fd, const char* path, int32_t flag) {
  if (s == nullptr) return QXSCAN_E_INVALID_HANDLE;
  int32_t status = 0, threat = 0;
  return s->lib->sdk->ScanObjectByHandle(s->handle, QXSCAN_OBJECT_FILE, fd, path, flag == 1 ? 1 : 0,
                                         &status, &threat);
}

// Must run before GoScanSDKUnload, since it reaches the library through `s->lib`.
void GoScannerFree(QXScanner* s) {
  if (s == nullptr) return;
  if (s->lib != nullptr && s->handle != nullptr) s->lib->sdk->DestroyInstance(s->handle);
  std::memset(s, 0, sizeof(*s));
  std::free(s);
}

int32_t GoGetDatabaseInformation(QXScanner* s, uint32_t* signatures, int64_t* update_time) {
  if (s == nullptr) return QXSCAN_E_INVALID_HANDLE;
  return s->lib->sdk->GetDatabaseInformation(s->handle, signatures, update_time);
}

}  // namespace tavro::scan

// The context is read as a number and not dereferenced: (void*)7 becomes id 7, and null becomes id
// 0.
extern "C" uint32_t goScannerInitCallback(void* context, uint32_t code, uint32_t param,
                                          void* data) {
  return tavro::scan::HandleInitCallback(
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)), code, param, data);
}

extern "C" void goScanProgressCallback(ScanCbkParams* params, int32_t* action, void* context) {
  tavro::scan::HandleProgressCallback(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)),
                                      params, action);
}
