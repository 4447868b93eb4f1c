// File-kind detection on arbitrary bytes: the signature table, the
// compound-file reader and the sniffer must never crash or hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/platform/file_type.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavro::platform;
  static const TextMimeTable table("text/plain txt\ntext/html html\napplication/octet-stream bin\n");
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BytesReaderAt source(bytes);
  FileTypeInfo info = DetectFileType(bytes.substr(0, 512), source, table);
  if (info.mime.empty()) __builtin_trap();
  return 0;
}
