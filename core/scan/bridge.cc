#include "core/scan/bridge.h"

#include <cstdlib>
#include <cstring>

namespace tavro::scan {

// Handlers in the package layer (sdk.cc).
uint32_t HandleInitCallback(uint32_t id, uint32_t code, uint32_t param, void* data);
void HandleProgressCallback(uint32_t id, const ScanCbkParams* params, int32_t* action);

namespace {

template <typename Fn>
bool Resolve(const base::DynamicLibrary& dl, const char* name, Fn* out) {
  *out = dl.Function<Fn>(name);
  return *out != nullptr;
}

}  // namespace

QXScanLib* GoScanSDKLoad(const char* path) {
  auto opened = base::DynamicLibrary::Open(path);
  if (!opened.ok()) return nullptr;
  auto* lib = static_cast<QXScanLib*>(std::calloc(1, sizeof(QXScanLib)));
  if (lib == nullptr) return nullptr;
  lib->handle = opened->release();
  const base::DynamicLibrary& dl = *lib->handle;
  bool ok = Resolve(dl, "ThreatScanner_InitializeEx", &lib->InitializeEx) &&
            Resolve(dl, "ThreatScanner_CreateInstance", &lib->CreateInstance) &&
            Resolve(dl, "ThreatScanner_SetIntOption", &lib->SetIntOption) &&
            Resolve(dl, "ThreatScanner_SetStringOption", &lib->SetStringOption) &&
            Resolve(dl, "ThreatScanner_SetScanCallback2", &lib->SetScanCallback2) &&
            Resolve(dl, "ThreatScanner_ScanPath", &lib->ScanPath) &&
            Resolve(dl, "ThreatScanner_ScanObject", &lib->ScanObject) &&
            Resolve(dl, "ThreatScanner_ScanObjectByHandle", &lib->ScanObjectByHandle) &&
            Resolve(dl, "ThreatScanner_ScanMemoryEx", &lib->ScanMemoryEx) &&
            Resolve(dl, "ThreatScanner_InitializeMemoryScan", &lib->InitializeMemoryScan) &&
            Resolve(dl, "ThreatScanner_UninitializeMemoryScan", &lib->UninitializeMemoryScan) &&
            Resolve(dl, "ThreatScanner_SetPasswordCallback", &lib->SetPasswordCallback) &&
            Resolve(dl, "ThreatScanner_SetExtCallback", &lib->SetExtCallback) &&
            Resolve(dl, "ThreatScanner_GetOption", &lib->GetOption) &&
            Resolve(dl, "ThreatScanner_GetScanStatistics", &lib->GetScanStatistics) &&
            Resolve(dl, "ThreatScanner_DestroyInstance", &lib->DestroyInstance) &&
            Resolve(dl, "ThreatScanner_Uninitialize", &lib->Uninitialize) &&
            Resolve(dl, "ThreatScanner_GetDatabaseInformation", &lib->GetDatabaseInformation);
  if (!ok) {
    GoScanSDKUnload(lib);
    return nullptr;
  }
  return lib;
}

void GoScanSDKUnload(QXScanLib* lib) {
  if (lib == nullptr) return;
  delete lib->handle;
  std::memset(lib, 0, sizeof(*lib));
  std::free(lib);
}

int32_t GoScanSDKInit(QXScanLib* lib, const char* plugins, const char* client_id) {
  lib->params.nStructSize = sizeof(InitializeParams);
  lib->params.szQxncClientId = client_id;
  lib->params.fnInitCallback = goScannerInitCallback;
  return lib->InitializeEx(plugins, nullptr, nullptr, &lib->params);
}

QXScanner* GoScannerNew(QXScanLib* lib) {
  auto* s = static_cast<QXScanner*>(std::calloc(1, sizeof(QXScanner)));
  if (s == nullptr) return nullptr;
  s->lib = lib;
  s->maxArchiveSize = 0;
  s->maxArchiveDepth = 16;
  return s;
}

int32_t GoScannerInit(QXScanner* s, int profile, void* context) {
  if (s == nullptr || s->lib == nullptr) return QXSCAN_E_INVALID_HANDLE;
  QXScanLib* lib = s->lib;
  int32_t code = lib->CreateInstance(&s->handle);
  if (code != 0) return code;
  if (profile == kProfileOnDemand) s->scanMask |= 0x04 | 0x10 | 0x08 | 0x40;
  if (profile == kProfileOnAccess) s->scanMask |= 0x10;
  auto bit = [s](int32_t mask) { return (s->scanMask & mask) != 0 ? 1 : 0; };
  HTHREATSCANNER h = s->handle;
  lib->SetIntOption(h, 4078, 1);
  lib->SetIntOption(h, 4081, 1);
  lib->SetIntOption(h, 71, s->maxArchiveSize);
  lib->SetIntOption(h, 40, s->maxArchiveDepth);
  lib->SetIntOption(h, 5003, bit(0x200));
  lib->SetIntOption(h, 106, 0);
  lib->SetIntOption(h, 4080, 0);
  lib->SetIntOption(h, 4094, (s->reportMask & 0x01) != 0 ? 1 : 0);
  lib->SetIntOption(h, kEngineOptArchives, bit(0x04));
  lib->SetIntOption(h, kEngineOptEmails, bit(0x08));
  lib->SetIntOption(h, 25, bit(0x10));
  lib->SetIntOption(h, 87, bit(0x20));
  lib->SetIntOption(h, 80, bit(0x40));
  lib->SetIntOption(h, 115, bit(0x100));
  if (s->extensions != nullptr) lib->SetStringOption(h, 43, s->extensions);
  if (s->excludeExt != nullptr) lib->SetStringOption(h, 44, s->excludeExt);
  if (s->excludePath != nullptr) lib->SetStringOption(h, 86, s->excludePath);
  return lib->SetScanCallback2(h, goScanProgressCallback, context);
}

int32_t GoScannerSetOpt(QXScanner* s, int32_t option, int32_t value) {
  if (s == nullptr || s->lib == nullptr) return QXSCAN_E_INVALID_HANDLE;
  return s->lib->SetIntOption(s->handle, option, value);
}

int32_t GoScanObject(QXScanner* s, const char* path, int32_t object_type, int32_t flag) {
  if (s == nullptr) return QXSCAN_E_INVALID_HANDLE;
  int32_t status = 0, threat = 0;
  int64_t bytes = 0;
  return s->lib->ScanObject(s->handle, object_type, path, flag == 1 ? 1 : 0, &status, &threat,
                            &bytes, 0, path);
}

void GoScannerFree(QXScanner* s) {
  if (s == nullptr) return;
  if (s->lib != nullptr && s->handle != nullptr) s->lib->DestroyInstance(s->handle);
  std::memset(s, 0, sizeof(*s));
  std::free(s);
}

int32_t GoGetDatabaseInformation(QXScanner* s, uint32_t* signatures, int64_t* update_time) {
  if (s == nullptr) return QXSCAN_E_INVALID_HANDLE;
  return s->lib->GetDatabaseInformation(s->handle, signatures, update_time);
}

}  // namespace tavro::scan

extern "C" uint32_t goScannerInitCallback(void* context, uint32_t code, uint32_t param,
                                          void* data) {
  return tavro::scan::HandleInitCallback(
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)), code, param, data);
}

extern "C" void goScanProgressCallback(ScanCbkParams* params, int32_t* action, void* context) {
  tavro::scan::HandleProgressCallback(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)),
                                      params, action);
}
