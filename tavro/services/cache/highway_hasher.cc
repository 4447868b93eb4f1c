/*
 * Chooses a Hasher256 implementation at run time and converts keys and digests between bytes and
 * 64-bit words. New asks the processor once and falls back to the portable hasher. The conversions
 * use shifts, so the byte order of the machine does not matter.
 */
#include "tavro/services/cache/highway_hasher.h"

// This file is compiled for the baseline processor: the header picks the
// portable implementation here, and the vector one in highway_hasher_avx2.cc.
#include "highwayhash/highwayhash.h"
#include "tavro/services/cache/highway_hasher_impl.h"

namespace tavro::services {

#if defined(TAVRO_HIGHWAY_AVX2)
std::unique_ptr<Hasher256> NewAvx2Hasher(const HashKey256& key);
#endif

namespace {

bool HasAvx2() {
#if defined(TAVRO_HIGHWAY_AVX2)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

void LoadHashKeyWords(const HashKey256& key, uint64_t words[4]) {
  for (int i = 0; i < 4; ++i) {
    uint64_t w = 0;
    // Runs from the highest byte down, so the first key byte ends lowest: bytes 1 to 8 give
    // 0x0807060504030201.
    for (int b = 7; b >= 0; --b) w = w << 8 | key[8 * i + b];
    words[i] = w;
  }
}

void StoreDigestWords(const uint64_t words[4], Digest256& out) {
  for (int i = 0; i < 4; ++i) {
    // The inverse of the loading above: 0x0807060504030201 is written as bytes 1 to 8.
    for (int b = 0; b < 8; ++b) out[8 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
}

std::unique_ptr<Hasher256> Hasher256::New(const HashKey256& key) {
#if defined(TAVRO_HIGHWAY_AVX2)
  if (HasAvx2()) return NewAvx2Hasher(key);
#endif
  return NewPortable(key);
}

std::unique_ptr<Hasher256> Hasher256::NewPortable(const HashKey256& key) {
  return std::make_unique<internal::HighwayHasher<HH_TARGET>>(key);
}

const char* Hasher256::BestTarget() { return HasAvx2() ? "AVX2" : "Portable"; }

}  // namespace tavro::services
