// The reports of the system's tools and os-release are outside input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/platform/host_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tavro::platform::HostDescription d;
  tavro::platform::ParseProfilerReport(text, &d);
  (void)tavro::platform::ParseDomainReport(text);
  tavro::platform::ParseOsRelease(text, &d);
  return 0;
}
