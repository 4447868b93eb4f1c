/*
 * Feeds the same arbitrary bytes to ParseXml and ParseXmlTree and ignores their results, so only
 * crashes or sanitizer reports count.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "User/_common/Projects/CommonBase/plist_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::plist::Dictionary d;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qx::plist::ParseXml(text, &d);
  qx::common::Value tree;
  qx::plist::ParseXmlTree(text, &tree);
  return 0;
}
