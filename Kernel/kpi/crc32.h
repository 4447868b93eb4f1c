// CRC-32 of the kernel's library: zlib's polynomial; pass 0 to start.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kpi {

uint32_t crc32(uint32_t crc, const void* data, size_t size);

}  // namespace kpi
