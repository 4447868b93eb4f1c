/*
 * Keeps one word of verdict bits per file identity in a hash table behind a reader/writer lock.
 * Lookups, size() and dump() share the lock, while changes take it exclusively. Both methods that
 * can insert call Bound() first under that same lock, so the table never holds more than kLimit
 * entries.
 */
#include "src/Varrowin/Varrowin/VerdictCacheEx.h"

#include <mutex>

#include "src/Varrowin/Varrowin/Trace.h"

VerdictCacheEx::VerdictCacheEx() : table_(1024) { table_.max_load_factor(1.0); }

// The caller must already hold mu_ exclusively, as this takes no lock itself.
void VerdictCacheEx::Bound() {
  if (table_.size() < kLimit) return;
  EKT_TRACE("Verdict cache limit[%d] reached. Purging elements[%d] ->>", static_cast<int>(kLimit),
            static_cast<int>(kPurge));
  size_t n = 0;
  for (auto it = table_.begin(); it != table_.end() && n < kPurge; ++n) {
    EKT_TRACE("Will delete element with uuidLow[%lld], uuidHigh[%lld], inode[%llu]",
              static_cast<long long>(it->first.uuid_low), static_cast<long long>(it->first.uuid_high),
              static_cast<unsigned long long>(it->first.inode));
    // erase() hands back the next valid iterator, so the loop header advances only the count.
    it = table_.erase(it);
  }
  EKT_TRACE("Verdict cache purging done <<-");
}

bool VerdictCacheEx::set(const FileUnique& key, uint32_t bits) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Bound();
  table_[key] = bits;
  return true;
}

bool VerdictCacheEx::get(const FileUnique& key, uint32_t* bits) {
  std::shared_lock<qx::shared_mutex> l(mu_);
  auto it = table_.find(key);
  if (it == table_.end()) {
    *bits = 0;
    return false;
  }
  *bits = it->second;
  return true;
}

bool VerdictCacheEx::update(const FileUnique& key, uint32_t bits, int op, uint32_t mask) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Bound();
  // Must come after Bound(), because a purge could erase the entry this iterator points to. A
  // missing key starts at 0.
  auto it = table_.try_emplace(key, 0u).first;
  switch (op) {
    case kVerdictOpReplace:
      // Only bits under mask change: 2 replaced by 1 with mask 3 gives (2 & ~3) | (1 & 3) = 1.
      it->second = (it->second & ~mask) | (bits & mask);
      break;
    case kVerdictOpAnd:
      it->second &= bits;
      break;
    case kVerdictOpOr:
      it->second |= bits;
      break;
    default:
      EKT_TRACE("Unkonw op: %d", op);
      break;
  }
  // No zero word stays behind here, so get() then reports the key as absent. set(), in contrast,
  // does store a 0.
  if (it->second == 0) table_.erase(it);
  return true;
}

bool VerdictCacheEx::remove(const FileUnique& key) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  return table_.erase(key) != 0;
}

void VerdictCacheEx::clear() {
  std::unique_lock<qx::shared_mutex> l(mu_);
  table_.clear();
}

void VerdictCacheEx::dump() {
  std::shared_lock<qx::shared_mutex> l(mu_);
  int n = 1;
  for (const auto& [k, v] : table_) {
    EKT_TRACE("verdictcache_entry[%d] fsuuidLow[%lld] fsuuidHigh[%lld] inode[%lld] verdict[%d]", n++,
              static_cast<long long>(k.uuid_low), static_cast<long long>(k.uuid_high),
              static_cast<long long>(k.inode), static_cast<int>(v));
  }
}

size_t VerdictCacheEx::size() {
  std::shared_lock<qx::shared_mutex> l(mu_);
  return table_.size();
}
