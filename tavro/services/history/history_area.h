// The store area of one history (scan reports or detections) and the walks
// both histories make over it. Only records stored as JSON under a key are
// history entries; raw records and stray files are passed over.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/storage/storage.h"

namespace tavro::services::internal {

class HistoryArea {
 public:
  HistoryArea(storage::Storage* store, storage::StoreType area, log::Logger logger, base::Clock* clock)
      : store_(store), area_(area), logger_(std::move(logger)), clock_(clock) {}

  storage::Storage* store() const { return store_; }
  storage::StoreType area() const { return area_; }
  const log::Logger& logger() const { return logger_; }
  base::Clock* clock() const { return clock_; }

  // Every key in ascending order; true from `visit` stops the walk with
  // EOE().
  base::Error Ids(const HistoryIdVisitor& visit);

  // Decodes every record into a fresh T and hands it with its key to
  // `visit`, whose error ends the walk and is returned. A record that
  // cannot be read or decoded is skipped: one bad file must not hide every
  // record after it, nor keep pruning from ever running again.
  template <typename T>
  base::Error List(const std::function<base::Error(const std::string& key, T& record)>& visit) {
    return store_->List(area_, [&](const std::string& key, const storage::ReadValue& read) -> base::Error {
      if (!IsRecord(key, read)) return {};
      T record{};
      if (base::Error err = read(record)) {
        SkipUndecodable(key, err);
        return {};
      }
      return visit(key, record);
    });
  }

  // Deletes the records for which `expired` holds, logging `found_message`
  // at debug level with their count first. A listing error returns nothing
  // deleted; the first delete error stops the deletions.
  template <typename T>
  base::Result<int> Prune(std::string_view found_message, const std::function<bool(const T&)>& expired) {
    std::vector<std::string> keys;
    base::Error err = List<T>([&](const std::string& key, T& record) -> base::Error {
      if (expired(record)) keys.push_back(key);
      return {};
    });
    if (err) return err;
    const int count = static_cast<int>(keys.size());
    logger_.Debug(found_message, {{"count", count}});
    for (const auto& key : keys) TAVRO_RETURN_IF_ERROR(store_->Delete(area_, key));
    return count;
  }

  // now - `max_age`, saturating instead of overflowing.
  base::Time Deadline(std::chrono::nanoseconds max_age) const;

 private:
  // A JSON record under a key; anything else is logged once and passed over.
  bool IsRecord(const std::string& key, const storage::ReadValue& read);
  // Logs "skipping undecodable record" the first time `key` fails.
  void SkipUndecodable(const std::string& key, const base::Error& err);

  storage::Storage* store_;
  storage::StoreType area_;
  log::Logger logger_;
  base::Clock* clock_;
  std::mutex mu_;
  std::set<std::string> reported_;  // guarded by mu_
};

}  // namespace tavro::services::internal
