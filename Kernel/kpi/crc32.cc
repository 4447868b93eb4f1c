/*
 * Runs zlib's CRC-32 over a buffer in pieces of at most 1 GiB, because zlib takes a 32-bit length.
 */
#include "Kernel/kpi/crc32.h"

#include <zlib.h>

#include <algorithm>

namespace kpi {

uint32_t crc32(uint32_t crc, const void* data, size_t size) {
  uLong c = crc;
  auto* p = static_cast<const Bytef*>(data);
  while (size > 0) {
    uInt n = static_cast<uInt>(std::min<size_t>(size, 1u << 30));
    c = ::crc32(c, p, n);
    p += n;
    size -= n;
  }
  return static_cast<uint32_t>(c);
}

}  // namespace kpi
