// An in-memory ScanHistory for tests of its users: the same answers as the
// stored one (order, "scan not found", EOE from Ids, pruning by start), no
// files, and an error to inject per operation.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "tavro/services/scan_history.h"
#include "tavro/services/schema/errors.h"

namespace tavro::services {

class FakeScanHistory final : public ScanHistory {
 public:
  explicit FakeScanHistory(base::Clock* clock = &base::Clock::System()) : clock_(clock) {}

  void Close() override {}
  base::Error Save(const ScanRecord& record) override {
    std::lock_guard lock(mu_);
    if (save_error) return save_error;
    records_[record.id] = record.Clone();
    return {};
  }
  base::Error List(const ScanRecordVisitor& visit) override {
    for (const auto& r : Snapshot()) TAVRO_RETURN_IF_ERROR(visit(r.second->Clone()));
    return list_error;
  }
  base::Error Ids(const HistoryIdVisitor& visit) override {
    for (const auto& r : Snapshot()) {
      if (visit(r.first)) return EOE();
    }
    return list_error;
  }
  base::Result<ScanRecordPtr> Get(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return ErrScanNotFound();
    return it->second->Clone();
  }
  base::Error Delete(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (delete_error) return delete_error;
    records_.erase(id);
    return {};
  }
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override {
    const base::Time deadline = clock_->Now().Add(-max_age);
    std::lock_guard lock(mu_);
    if (list_error) return list_error;
    int n = 0;
    for (auto it = records_.begin(); it != records_.end();) {
      if (it->second->start < deadline) {
        it = records_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Number of stored reports.
  size_t size() {
    std::lock_guard lock(mu_);
    return records_.size();
  }

  // Returned by the operations named; set before the history is shared.
  base::Error save_error;
  base::Error delete_error;
  base::Error list_error;  // List, Ids and Prune

 private:
  std::map<std::string, ScanRecordPtr> Snapshot() {
    std::lock_guard lock(mu_);
    return records_;
  }

  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, ScanRecordPtr> records_;  // guarded by mu_
};

}  // namespace tavro::services
