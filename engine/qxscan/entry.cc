// The exported C entry points. No C++ exception crosses them: an allocation
// failure becomes QXSCAN_E_NO_MEMORY.
#include <new>

#include "engine/include/qxscan.h"
#include "engine/qxscan/engine.h"

using tavro::qxscan::Engine;

namespace {

// Runs the callable and hands back its code. The bad_alloc handler has to stand before the
// catch-all, or running out of memory would come back as the general QXSCAN_E_FAILED. Only what
// happens inside the callable is covered, so code that may throw belongs in there.
template <typename Fn>
int32_t Guard(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return QXSCAN_E_NO_MEMORY;
  } catch (...) {
    return QXSCAN_E_FAILED;
  }
}

}  // namespace

extern "C" {

int32_t ThreatScanner_InitializeEx(const char* szPluginsFolder, void*, void*,
                                   InitializeParams* pParams) {
  return Guard([&] { return Engine::Get().Initialize(szPluginsFolder, pParams); });
}

int32_t ThreatScanner_CreateInstance(HTHREATSCANNER* phInstance) {
  return Guard([&] { return Engine::Get().CreateInstance(phInstance); });
}

int32_t ThreatScanner_SetIntOption(HTHREATSCANNER hInstance, int32_t nOption, int32_t nValue) {
  return Guard([&] {
    auto inst = Engine::Get().Find(hInstance);
    // An unknown handle is answered here; the instance itself refuses options outside 0 to 65535
    // and read chunks outside its limits.
    return inst ? inst->SetIntOption(nOption, nValue) : QXSCAN_E_INVALID_HANDLE;
  });
}

int32_t ThreatScanner_SetStringOption(HTHREATSCANNER hInstance, int32_t, const char*) {
  return Guard([&] {
    // The handle is still looked up, so a bad one is told apart from a good one whose string
    // options are refused.
    return Engine::Get().Find(hInstance) ? QXSCAN_E_NOT_SUPPORTED : QXSCAN_E_INVALID_HANDLE;
  });
}

// A running scan keeps the callback and context it captured at its start. After a change here the
// old context must therefore stay valid until that scan has returned.
int32_t ThreatScanner_SetScanCallback2(HTHREATSCANNER hInstance, ScanCallback2 fnCallback,
                                       void* pContext) {
  return Guard([&] {
    auto inst = Engine::Get().Find(hInstance);
    return inst ? inst->SetScanCallback(fnCallback, pContext) : QXSCAN_E_INVALID_HANDLE;
  });
}

// Refuses before looking at the handle, so even an invalid one gets QXSCAN_E_NOT_SUPPORTED. No
// Guard is needed because nothing here can throw.
int32_t ThreatScanner_ScanPath(HTHREATSCANNER, const char*, int32_t) {
  return QXSCAN_E_NOT_SUPPORTED;
}

int32_t ThreatScanner_ScanObject(HTHREATSCANNER hInstance, int32_t nObjectType,
                                 const char* szObject, int32_t nClean, int32_t* pnScanStatus,
                                 int32_t* pnThreatType, int64_t* pnBytesScanned, int32_t,
                                 const char* szDisplayName) {
  return Guard([&] {
    return Engine::Get().Scan(hInstance, nObjectType, szObject, nClean, pnScanStatus,
                              pnThreatType, pnBytesScanned, szDisplayName);
  });
}

// The handle is a descriptor of a file, read from its current offset; the
// display name is the file's path, through which a delete or disinfect acts
// while it names the same file.
int32_t ThreatScanner_ScanObjectByHandle(HTHREATSCANNER hInstance, int32_t nObjectType,
                                         intptr_t hObject, const char* szDisplayName,
                                         int32_t nClean, int32_t* pnScanStatus,
                                         int32_t* pnThreatType) {
  // The number in each of these codes is the argument's position in this call. They are checked
  // before the handle, so a wrong type wins over an invalid handle.
  if (nObjectType != QXSCAN_OBJECT_FILE) return QXSCAN_E_PARAM_2;
  // Keeps the later cast to int exact, and keeps out negative values: Instance::Scan takes those
  // to mean that no descriptor was given and would open the path instead.
  if (hObject < 0 || hObject > INT32_MAX) return QXSCAN_E_PARAM_3;
  if (szDisplayName == nullptr || szDisplayName[0] == '\0') return QXSCAN_E_PARAM_4;
  return Guard([&] {
    // The name goes in twice, as the object whose folder a delete or disinfect works through and
    // as the path shown in reports. The null stands for the byte count, which this call has no
    // argument for.
    return Engine::Get().Scan(hInstance, nObjectType, szDisplayName, nClean, pnScanStatus,
                              pnThreatType, nullptr, szDisplayName, static_cast<int>(hObject));
  });
}

// The output words are left untouched, so callers must look at the code before reading them.
int32_t ThreatScanner_ScanMemoryEx(HTHREATSCANNER, const void*, uint64_t, const char*, int32_t,
                                   int32_t*, int32_t*) {
  return QXSCAN_E_NOT_SUPPORTED;
}

int32_t ThreatScanner_InitializeMemoryScan(HTHREATSCANNER) { return QXSCAN_E_NOT_SUPPORTED; }

int32_t ThreatScanner_UninitializeMemoryScan(HTHREATSCANNER) { return QXSCAN_E_NOT_SUPPORTED; }

int32_t ThreatScanner_SetPasswordCallback(HTHREATSCANNER, PasswordCallback, void*) {
  return QXSCAN_E_NOT_SUPPORTED;
}

int32_t ThreatScanner_SetExtCallback(HTHREATSCANNER, ExtCallback, void*) {
  return QXSCAN_E_NOT_SUPPORTED;
}

int32_t ThreatScanner_GetOption(HTHREATSCANNER, int32_t, int32_t*) {
  return QXSCAN_E_NOT_SUPPORTED;
}

int32_t ThreatScanner_GetScanStatistics(HTHREATSCANNER, void*, uint32_t) {
  return QXSCAN_E_NOT_SUPPORTED;
}

int32_t ThreatScanner_DestroyInstance(HTHREATSCANNER hInstance) {
  return Guard([&] { return Engine::Get().DestroyInstance(hInstance); });
}

int32_t ThreatScanner_Uninitialize(void) { return QXSCAN_E_NOT_SUPPORTED; }

int32_t ThreatScanner_GetDatabaseInformation(HTHREATSCANNER, uint32_t*, int64_t*) {
  return QXSCAN_E_NOT_SUPPORTED;
}

}  // extern "C"
