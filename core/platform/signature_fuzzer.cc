// The signature matcher on its own, as the clean-file cache uses it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/platform/signatures.h"
#include "core/platform/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::platform;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)IsKnownKind(bytes);
  (void)SniffContentType(bytes);
  return 0;
}
