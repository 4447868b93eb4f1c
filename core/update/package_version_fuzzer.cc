// Any bytes as a version file: the parser reports an error or fills the
// record, never more.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/update/package_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::update::PackageVersion v;
  (void)tavro::update::ParsePackageVersion(
      std::string_view(reinterpret_cast<const char*>(data), size), &v);
  (void)v.LongVersion();
  return 0;
}
