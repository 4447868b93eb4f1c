// The in-memory set of scan reports sent while an older report was held
// back: 1000 slots of 32-byte keys (keyed HighwayHash-256 of the report id
// under the package key); a key's slot is the FNV-1 32-bit hash of its bytes
// modulo 1000, and adding replaces what the slot held. It may forget an id
// (a later id in the same slot) but never claims one it was not given.
//
// Used by the cloud client's loop thread only; not safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "tavro/services/cache/highway_hasher.h"

namespace tavro::cloud::upload {

using ReportKey = std::array<uint8_t, 32>;

// FNV-1 (multiply, then xor) over `bytes`.
uint32_t Fnv1_32(const uint8_t* bytes, size_t size);

class ForwardedFilter {
 public:
  static constexpr size_t kSlots = 1000;

  ForwardedFilter();
  // The key of `id` under the package key.
  ReportKey KeyOf(std::string_view id);
  static size_t SlotOf(const ReportKey& key) { return Fnv1_32(key.data(), key.size()) % kSlots; }

  bool WasForwarded(std::string_view id);
  void MarkForwarded(std::string_view id);

 private:
  std::unique_ptr<services::Hasher256> hasher_;
  std::array<std::optional<ReportKey>, kSlots> slots_;
};

}  // namespace tavro::cloud::upload
