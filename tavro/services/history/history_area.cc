/*
 * Walks one store area by key, passes over whatever is not a JSON record, logs each skipped key
 * once per object and computes pruning deadlines.
 */
#include "tavro/services/history/history_area.h"

#include <limits>

#include "base/path.h"
#include "tavro/services/schema/errors.h"

namespace tavro::services::internal {

base::Error HistoryArea::Ids(const HistoryIdVisitor& visit) {
  bool stopped = false;
  base::Error err = store_->List(area_, [&](const std::string& key, const storage::ReadValue& read) -> base::Error {
    if (!IsRecord(key, read)) return {};
    if (!visit(key)) return {};
    stopped = true;
    return EOE();
  });
  // The flag tells a stop by the visitor from a listing error, whatever the store returned.
  if (stopped) return EOE();
  return err;
}

bool HistoryArea::IsRecord(const std::string& key, const storage::ReadValue& read) {
  if (!key.empty() && !read.raw()) return true;
  // A file without a key is logged under its base name.
  SkipUndecodable(key.empty() ? base::path::Base(read.path()) : key, base::Error::New("not a json record"));
  return false;
}

void HistoryArea::SkipUndecodable(const std::string& key, const base::Error& err) {
  {
    // The lock covers the set only, not the logging.
    std::lock_guard lock(mu_);
    if (!reported_.insert(key).second) return;
  }
  auto area = storage::StoreTypeName(area_);
  logger_.Warn("skipping undecodable record", {{"area", area.ok() ? *area : ""}, {"key", key}, err});
}

base::Time HistoryArea::Deadline(std::chrono::nanoseconds max_age) const {
  // Negating the int64 minimum would overflow; a 24h age simply adds -24h.
  const int64_t age = max_age.count();
  return clock_->Now().Add(std::chrono::nanoseconds(age == std::numeric_limits<int64_t>::min()
                                                        ? std::numeric_limits<int64_t>::max()
                                                        : -age));
}

}  // namespace tavro::services::internal
