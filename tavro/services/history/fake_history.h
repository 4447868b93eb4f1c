// In-memory histories for tests of their users: the same answers as the
// stored ones (order, the history's "not found" error, EOE from Ids, pruning
// by age), no files, and an error to inject per operation. One template
// serves both histories; each kind below says what an item is, what the
// fake keeps and hands out, and when an item counts as old.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "tavro/services/history/ap_history.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/services/schema/errors.h"

namespace tavro::services {

template <class Kind>
class FakeHistory final : public Kind::Interface {
 public:
  using Item = typename Kind::Item;  // what Save takes
  using Held = typename Kind::Held;  // what the fake keeps and Get returns

  explicit FakeHistory(base::Clock* clock = &base::Clock::System()) : clock_(clock) {}

  void Close() override {}
  base::Error Save(const Item& item) override {
    std::lock_guard lock(mu_);
    if (save_error) return save_error;
    items_[Kind::Id(item)] = Kind::Hold(item);
    return {};
  }
  base::Error List(const typename Kind::Visitor& visit) override {
    for (const auto& e : Snapshot()) TAVRO_RETURN_IF_ERROR(visit(Kind::Out(e.second)));
    return list_error;
  }
  base::Error Ids(const HistoryIdVisitor& visit) override {
    for (const auto& e : Snapshot()) {
      if (visit(e.first)) return EOE();
    }
    return list_error;
  }
  base::Result<Held> Get(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return Kind::NotFound();
    return Kind::Out(it->second);
  }
  base::Error Delete(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (delete_error) return delete_error;
    items_.erase(id);
    return {};
  }
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override {
    const base::Time deadline = clock_->Now().Add(-max_age);
    std::lock_guard lock(mu_);
    if (list_error) return list_error;
    int n = 0;
    for (auto it = items_.begin(); it != items_.end();) {
      if (Kind::Before(it->second, deadline)) {
        it = items_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Number of stored items.
  size_t size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

  // Returned by the operations named; set before the history is shared.
  base::Error save_error;
  base::Error delete_error;
  base::Error list_error;  // List, Ids and Prune

 private:
  std::map<std::string, Held> Snapshot() {
    std::lock_guard lock(mu_);
    return items_;
  }

  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, Held> items_;  // guarded by mu_
};

// On-access detections: kept by value, old by the time of detection ("at").
struct ApHistoryKind {
  using Interface = ApHistory;
  using Item = ApEvent;
  using Held = ApEvent;
  using Visitor = ApEventVisitor;
  static const std::string& Id(const ApEvent& e) { return e.id(); }
  static ApEvent Hold(const ApEvent& e) { return e; }
  static const ApEvent& Out(const ApEvent& e) { return e; }
  static bool Before(const ApEvent& e, base::Time deadline) { return base::Time::FromUnix(e.at()) < deadline; }
  static const base::Error& NotFound() { return ErrApEventNotFound(); }
};

// Scan reports: each hand-over is a copy of its own, old by their start.
struct ScanHistoryKind {
  using Interface = ScanHistory;
  using Item = ScanRecord;
  using Held = ScanRecordPtr;
  using Visitor = ScanRecordVisitor;
  static const std::string& Id(const ScanRecord& r) { return r.id; }
  static ScanRecordPtr Hold(const ScanRecord& r) { return r.Clone(); }
  static ScanRecordPtr Out(const ScanRecordPtr& r) { return r->Clone(); }
  static bool Before(const ScanRecordPtr& r, base::Time deadline) { return r->start < deadline; }
  static const base::Error& NotFound() { return ErrScanNotFound(); }
};

using FakeApHistory = FakeHistory<ApHistoryKind>;
using FakeScanHistory = FakeHistory<ScanHistoryKind>;

}  // namespace tavro::services
