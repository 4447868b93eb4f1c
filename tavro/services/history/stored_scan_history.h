// The scan history kept in the record store, area "scnhst", one JSON record
// per scan under its id.
#pragma once

#include <memory>

#include "base/clock.h"
#include "core/log/logger.h"
#include "tavro/services/history/history_area.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/storage/storage.h"

namespace tavro::services {

class StoredScanHistory final : public ScanHistory {
 public:
  // `store` outlives the history; `clock` dates pruning.
  StoredScanHistory(storage::Storage* store, log::Logger logger, base::Clock* clock = &base::Clock::System());

  void Close() override {}
  base::Error Save(const ScanRecord& record) override;
  base::Error List(const ScanRecordVisitor& visit) override;
  base::Error Ids(const HistoryIdVisitor& visit) override;
  base::Result<ScanRecordPtr> Get(const std::string& id) override;
  base::Error Delete(const std::string& id) override;
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override;

 private:
  internal::HistoryArea area_;
};

// Never fails; the result form is the container's construction step's.
base::Result<std::unique_ptr<ScanHistory>> NewScanHistory(storage::Storage* store, log::Logger logger,
                                                          base::Clock* clock = &base::Clock::System());

}  // namespace tavro::services
