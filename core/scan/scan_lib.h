// The scanner library as the bridge drives it: one method per entry point.
// QXScanSDK is the library opened by path; tests put a fake in its place to
// reach codes the stand-in engine never returns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/dynamic_library.h"
#include "engine/include/qxscan.h"

namespace tavro::scan {

class ScanLib {
 public:
  virtual ~ScanLib() = default;
  virtual int32_t InitializeEx(const char* plugins, void* reserved, void* reserved2,
                               InitializeParams* params) = 0;
  virtual int32_t CreateInstance(HTHREATSCANNER* out) = 0;
  virtual int32_t SetIntOption(HTHREATSCANNER h, int32_t option, int32_t value) = 0;
  virtual int32_t SetStringOption(HTHREATSCANNER h, int32_t option, const char* value) = 0;
  virtual int32_t SetScanCallback2(HTHREATSCANNER h, ScanCallback2 fn, void* context) = 0;
  virtual int32_t ScanObject(HTHREATSCANNER h, int32_t object_type, const char* object,
                             int32_t clean, int32_t* status, int32_t* threat_type, int64_t* bytes,
                             int32_t reserved, const char* display) = 0;
  virtual int32_t ScanObjectByHandle(HTHREATSCANNER h, int32_t object_type, intptr_t object,
                                     const char* display, int32_t clean, int32_t* status,
                                     int32_t* threat_type) = 0;
  virtual int32_t DestroyInstance(HTHREATSCANNER h) = 0;
  virtual int32_t GetDatabaseInformation(HTHREATSCANNER h, uint32_t* signatures,
                                         int64_t* update_time) = 0;
};

// The library handle and its eighteen entry points, resolved by name in a
// fixed order. Load gives nullptr when the library cannot be opened or
// lacks any of them; the entry points the agent never calls are resolved
// all the same, so an incomplete library is refused as a whole.
class QXScanSDK final : public ScanLib {
 public:
  static std::unique_ptr<QXScanSDK> Load(const std::string& path);

  int32_t InitializeEx(const char* plugins, void* reserved, void* reserved2,
                       InitializeParams* params) override {
    return initialize_ex_(plugins, reserved, reserved2, params);
  }
  int32_t CreateInstance(HTHREATSCANNER* out) override { return create_instance_(out); }
  int32_t SetIntOption(HTHREATSCANNER h, int32_t option, int32_t value) override {
    return set_int_option_(h, option, value);
  }
  int32_t SetStringOption(HTHREATSCANNER h, int32_t option, const char* value) override {
    return set_string_option_(h, option, value);
  }
  int32_t SetScanCallback2(HTHREATSCANNER h, ScanCallback2 fn, void* context) override {
    return set_scan_callback2_(h, fn, context);
  }
  int32_t ScanObject(HTHREATSCANNER h, int32_t object_type, const char* object, int32_t clean,
                     int32_t* status, int32_t* threat_type, int64_t* bytes, int32_t reserved,
                     const char* display) override {
    return scan_object_(h, object_type, object, clean, status, threat_type, bytes, reserved, display);
  }
  int32_t ScanObjectByHandle(HTHREATSCANNER h, int32_t object_type, intptr_t object, const char* display,
                             int32_t clean, int32_t* status, int32_t* threat_type) override {
    return scan_object_by_handle_(h, object_type, object, display, clean, status, threat_type);
  }
  int32_t DestroyInstance(HTHREATSCANNER h) override { return destroy_instance_(h); }
  int32_t GetDatabaseInformation(HTHREATSCANNER h, uint32_t* signatures,
                                 int64_t* update_time) override {
    return get_database_information_(h, signatures, update_time);
  }

 private:
  QXScanSDK() = default;
  std::unique_ptr<base::DynamicLibrary> lib_;
  fnThreatScanner_InitializeEx initialize_ex_ = nullptr;
  fnThreatScanner_CreateInstance create_instance_ = nullptr;
  fnThreatScanner_SetIntOption set_int_option_ = nullptr;
  fnThreatScanner_SetStringOption set_string_option_ = nullptr;
  fnThreatScanner_SetScanCallback2 set_scan_callback2_ = nullptr;
  fnThreatScanner_ScanPath scan_path_ = nullptr;
  fnThreatScanner_ScanObject scan_object_ = nullptr;
  fnThreatScanner_ScanObjectByHandle scan_object_by_handle_ = nullptr;
  fnThreatScanner_ScanMemoryEx scan_memory_ex_ = nullptr;
  fnThreatScanner_InitializeMemoryScan initialize_memory_scan_ = nullptr;
  fnThreatScanner_UninitializeMemoryScan uninitialize_memory_scan_ = nullptr;
  fnThreatScanner_SetPasswordCallback set_password_callback_ = nullptr;
  fnThreatScanner_SetExtCallback set_ext_callback_ = nullptr;
  fnThreatScanner_GetOption get_option_ = nullptr;
  fnThreatScanner_GetScanStatistics get_scan_statistics_ = nullptr;
  fnThreatScanner_DestroyInstance destroy_instance_ = nullptr;
  fnThreatScanner_Uninitialize uninitialize_ = nullptr;
  fnThreatScanner_GetDatabaseInformation get_database_information_ = nullptr;
};

}  // namespace tavro::scan
