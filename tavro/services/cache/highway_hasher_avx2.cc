// The AVX2 implementation of Hasher256. Only this file is compiled with
// -mavx2, and New calls into it only after asking the processor.
#include "highwayhash/highwayhash.h"
#include "tavro/services/cache/highway_hasher_impl.h"

#if HH_TARGET != HH_TARGET_AVX2
#error "highway_hasher_avx2.cc must be compiled with -mavx2"
#endif

namespace tavro::services {

std::unique_ptr<Hasher256> NewAvx2Hasher(const HashKey256& key) {
  return std::make_unique<internal::HighwayHasher<HH_TARGET_AVX2>>(key);
}

}  // namespace tavro::services
