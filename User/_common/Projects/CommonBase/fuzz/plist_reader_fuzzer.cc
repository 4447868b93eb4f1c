#include <cstddef>
#include <cstdint>
#include <string_view>

#include "User/_common/Projects/CommonBase/plist_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::plist::Dictionary d;
  qx::plist::ParseXml(std::string_view(reinterpret_cast<const char*>(data), size), &d);
  return 0;
}
