/*
 * Holds a map from key to expiry time behind one mutex, with a worker thread that purges it.
 * Insert and Purge read the clock before they take the lock. Lookups never compare expiry, so
 * presence depends on erasure alone.
 */
#include "tavro/services/cache/fs_ttl_cache.h"

#include <algorithm>

namespace tavro::services {

FsTtlCache::FsTtlCache(std::chrono::nanoseconds ttl, base::Clock& clock)
    : ttl_(std::max<std::chrono::nanoseconds>(ttl, kMinTtl)), clock_(clock) {
  worker_ = std::thread([this] {
    while (clock_.Sleep(kPurgeInterval, &done_) && !done_.Cancelled()) Purge();
  });
}

FsTtlCache::~FsTtlCache() { Close(); }

bool FsTtlCache::Insert(const std::string& key) {
  const auto expiry = clock_.Steady() + ttl_;
  std::lock_guard<std::mutex> l(lock_);
  auto [it, inserted] = data_.try_emplace(key, expiry);
  if (!inserted) it->second = expiry;
  return inserted;
}

void FsTtlCache::Remove(const std::string& key) {
  std::lock_guard<std::mutex> l(lock_);
  data_.erase(key);
}

size_t FsTtlCache::Size() const {
  std::lock_guard<std::mutex> l(lock_);
  return data_.size();
}

void FsTtlCache::Purge() {
  const auto now = clock_.Steady();
  std::lock_guard<std::mutex> l(lock_);
  // Strictly less, so an entry whose expiry equals now stays until a later purge.
  std::erase_if(data_, [now](const auto& kv) { return kv.second < now; });
}

void FsTtlCache::Close() {
  std::call_once(closed_, [this] {
    // Cancelling must come before the join, since the loop would otherwise keep sleeping and
    // purging.
    done_.Cancel();
    if (worker_.joinable()) worker_.join();
  });
}

}  // namespace tavro::services
