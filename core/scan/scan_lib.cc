/*
 * Binds the scanner library's C entry points to typed function pointers. The forwarding methods
 * call those pointers without a null check, so only a fully bound object may leave Load.
 */
#include "core/scan/scan_lib.h"

#include <type_traits>

namespace tavro::scan {

std::unique_ptr<QXScanSDK> QXScanSDK::Load(const std::string& path) {
  auto lib = base::DynamicLibrary::Open(path);
  // The open error is dropped here: callers get the same nullptr as for a missing name.
  if (!lib.ok()) return nullptr;
  std::unique_ptr<QXScanSDK> sdk(new QXScanSDK());
  sdk->lib_ = std::move(lib.value());
  // Taken from `sdk->lib_`, since `lib` has just been moved from.
  const base::DynamicLibrary& l = *sdk->lib_;
  // The field's own type picks the signature: for `&sdk->scan_path_`, stripping one pointer level
  // leaves `fnThreatScanner_ScanPath`. The compiler cannot check that the name matches the field.
  auto resolve = [&l](const char* name, auto* out) {
    *out = l.Function<std::remove_pointer_t<decltype(out)>>(name);
    return *out != nullptr;
  };
  // Resolved in this order; the first missing name refuses the library.
  if (!resolve("ThreatScanner_InitializeEx", &sdk->initialize_ex_) ||
      !resolve("ThreatScanner_CreateInstance", &sdk->create_instance_) ||
      !resolve("ThreatScanner_SetIntOption", &sdk->set_int_option_) ||
      !resolve("ThreatScanner_SetStringOption", &sdk->set_string_option_) ||
      !resolve("ThreatScanner_SetScanCallback2", &sdk->set_scan_callback2_) ||
      !resolve("ThreatScanner_ScanPath", &sdk->scan_path_) ||
      !resolve("ThreatScanner_ScanObject", &sdk->scan_object_) ||
      !resolve("ThreatScanner_ScanObjectByHandle", &sdk->scan_object_by_handle_) ||
      !resolve("ThreatScanner_ScanMemoryEx", &sdk->scan_memory_ex_) ||
      !resolve("ThreatScanner_InitializeMemoryScan", &sdk->initialize_memory_scan_) ||
      !resolve("ThreatScanner_UninitializeMemoryScan", &sdk->uninitialize_memory_scan_) ||
      !resolve("ThreatScanner_SetPasswordCallback", &sdk->set_password_callback_) ||
      !resolve("ThreatScanner_SetExtCallback", &sdk->set_ext_callback_) ||
      !resolve("ThreatScanner_GetOption", &sdk->get_option_) ||
      !resolve("ThreatScanner_GetScanStatistics", &sdk->get_scan_statistics_) ||
      !resolve("ThreatScanner_DestroyInstance", &sdk->destroy_instance_) ||
      !resolve("ThreatScanner_Uninitialize", &sdk->uninitialize_) ||
      !resolve("ThreatScanner_GetDatabaseInformation", &sdk->get_database_information_)) {
    // If ThreatScanner_ScanPath is missing, five pointers are set and twelve never tried; `sdk` is
    // destroyed here with its library handle.
    return nullptr;
  }
  return sdk;
}

}  // namespace tavro::scan
