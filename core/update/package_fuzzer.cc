// Any bytes as one line of the update tool's output: the decoder reports an
// error or gives a record whose JSON form decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/update/package.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::update;
  tavro::base::Result<Package> p =
      ParsePackage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) return 0;
  tavro::base::Result<Package> again = ParsePackage(PackageJson(*p));
  if (!again.ok() || !(*again == *p)) std::abort();
  return 0;
}
