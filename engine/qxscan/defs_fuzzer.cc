// Definitions files come from the update server: parsing any bytes must end
// in signatures or an error, and what parses must build a working matcher.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/qxscan/definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::qxscan;
  std::vector<Signature> sigs;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (ParseDefinitions(text, "fuzz.qsd", &sigs)) return 0;
  Definitions defs(std::move(sigs));
  Matcher::State st;
  defs.GetMatcher().Feed(st, data, size, [](int32_t, uint64_t) { return true; });
  return 0;
}
