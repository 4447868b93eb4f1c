// Mount tables come from the kernel but are text we parse: any bytes must
// give a list or nothing, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/Varrowin/platform/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  tavro::es::ParseMountInfo(text, [](const std::string& p) -> std::optional<uint32_t> {
    return static_cast<uint32_t>(p.size());
  });
  tavro::es::ParseUuidName(text);
  return 0;
}
