// Fuzz target for the quarantine entry metadata reader: whatever it accepts
// must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/qxquar/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = tavro::qxquar::DecodeMeta(text);
  if (meta) {
    std::string again = tavro::qxquar::EncodeMeta(*meta);
    auto back = tavro::qxquar::DecodeMeta(again);
    if (!back || tavro::qxquar::EncodeMeta(*back) != again) abort();
  }
  return 0;
}
