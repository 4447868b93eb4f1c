/*
 * Turns an id into a 32-byte key and compares that whole key with the one in its slot, so two ids
 * that merely share a slot are not confused. Lookup and marking both go through KeyOf, which
 * resets the one hasher they share before each id.
 */
#include "tavro/cloud/upload/forwarded_filter.h"

#include "tavro/cloud/gateway_types.h"

namespace tavro::cloud::upload {

uint32_t Fnv1_32(const uint8_t* bytes, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) {
    h *= 16777619u;
    h ^= bytes[i];
  }
  return h;
}

ForwardedFilter::ForwardedFilter() : hasher_(services::Hasher256::New(HashSeedKey())) {}

ReportKey ForwardedFilter::KeyOf(std::string_view id) {
  hasher_->Reset();
  hasher_->Append(id.data(), id.size());
  return hasher_->Finalize();
}

bool ForwardedFilter::WasForwarded(std::string_view id) {
  ReportKey key = KeyOf(id);
  const std::optional<ReportKey>& slot = slots_[SlotOf(key)];
  return slot.has_value() && *slot == key;
}

void ForwardedFilter::MarkForwarded(std::string_view id) {
  ReportKey key = KeyOf(id);
  slots_[SlotOf(key)] = key;
}

}  // namespace tavro::cloud::upload
