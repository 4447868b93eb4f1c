// Fuzz target for the definitions manifest parser: whatever it accepts has
// only safe paths and encodes back to a manifest it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/qxupdatesdk/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::qxupdatesdk;
  std::string error;
  auto m = ParseManifest(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!m) {
    if (error.empty()) abort();
    return 0;
  }
  for (const auto& f : m->files) {
    if (!SafeRelativePath(f.path) || f.size > kMaxFileSize) abort();
  }
  std::string again = EncodeManifest(*m);
  auto back = ParseManifest(again, &error);
  if (!back || EncodeManifest(*back) != again) abort();
  return 0;
}
