// Keyed HighwayHash-256 over a series of byte ranges, computed with the
// widest instruction set the processor offers. Every implementation gives the
// same digest for the same key and bytes, so digests may be stored and
// compared across machines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace tavro::services {

using HashKey256 = std::array<uint8_t, 32>;
// The four 64-bit words of the result, each stored little-endian.
using Digest256 = std::array<uint8_t, 32>;

class Hasher256 {
 public:
  virtual ~Hasher256() = default;
  // Starts a new digest under the hasher's key.
  virtual void Reset() = 0;
  virtual void Append(const void* data, size_t size) = 0;
  // The digest of everything appended since the last Reset; call once per
  // Reset.
  virtual Digest256 Finalize() = 0;

  // The fastest implementation this processor runs.
  static std::unique_ptr<Hasher256> New(const HashKey256& key);
  // The implementation without vector instructions, for comparisons.
  static std::unique_ptr<Hasher256> NewPortable(const HashKey256& key);
  // The name of the implementation New picks ("AVX2", "Portable").
  static const char* BestTarget();
};

// Little-endian words of a 32-byte key, as the hash takes them.
void LoadHashKeyWords(const HashKey256& key, uint64_t words[4]);
void StoreDigestWords(const uint64_t words[4], Digest256& out);

}  // namespace tavro::services
