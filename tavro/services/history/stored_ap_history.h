// The detection history kept in the record store, area "aphst", one record
// per detection in the stored JSON form of its ApEvent, under its id.
#pragma once

#include <memory>

#include "base/clock.h"
#include "core/log/logger.h"
#include "tavro/services/history/ap_history.h"
#include "tavro/services/history/history_area.h"
#include "tavro/storage/storage.h"

namespace tavro::services {

class StoredApHistory final : public ApHistory {
 public:
  // `store` outlives the history; `clock` dates pruning.
  StoredApHistory(storage::Storage* store, log::Logger logger, base::Clock* clock = &base::Clock::System());

  void Close() override {}
  base::Error Save(const ApEvent& event) override;
  base::Error List(const ApEventVisitor& visit) override;
  base::Error Ids(const HistoryIdVisitor& visit) override;
  base::Result<ApEvent> Get(const std::string& id) override;
  base::Error Delete(const std::string& id) override;
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override;

 private:
  internal::HistoryArea area_;
};

// Never fails; the result form is the container's construction step's.
base::Result<std::unique_ptr<ApHistory>> NewApHistory(storage::Storage* store, log::Logger logger,
                                                      base::Clock* clock = &base::Clock::System());

}  // namespace tavro::services
