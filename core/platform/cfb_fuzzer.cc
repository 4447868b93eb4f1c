// The compound-file reader on hostile input: bounded, cycle-safe, no crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/platform/cfb_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::platform;
  BytesReaderAt source(std::string_view(reinterpret_cast<const char*>(data), size));
  auto reader = CfbReader::Open(source);
  if (reader.ok()) {
    size_t visited = 0;
    (void)reader->Walk([&](const CfbEntry& e) {
      ++visited;
      (void)e.ClsidText();
      return true;
    });
    // Each entry is visited at most once.
    if (visited > reader->Entries().size()) __builtin_trap();
  }
  (void)CheckOleType(source);
  return 0;
}
