// An in-memory ApHistory for tests of its users: the same answers as the
// stored one (order, "ap event not found", EOE from Ids, pruning by "at"),
// no files, and an error to inject per operation.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "tavro/services/ap_history.h"
#include "tavro/services/schema/errors.h"

namespace tavro::services {

class FakeApHistory final : public ApHistory {
 public:
  explicit FakeApHistory(base::Clock* clock = &base::Clock::System()) : clock_(clock) {}

  void Close() override {}
  base::Error Save(const ApEvent& event) override {
    std::lock_guard lock(mu_);
    if (save_error) return save_error;
    events_[event.id()] = event;
    return {};
  }
  base::Error List(const ApEventVisitor& visit) override {
    for (const auto& e : Snapshot()) TAVRO_RETURN_IF_ERROR(visit(e.second));
    return list_error;
  }
  base::Error Ids(const HistoryIdVisitor& visit) override {
    for (const auto& e : Snapshot()) {
      if (visit(e.first)) return EOE();
    }
    return list_error;
  }
  base::Result<ApEvent> Get(const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = events_.find(id);
    if (it == events_.end()) return ErrApEventNotFound();
    return it->second;
  }
  base::Error Delete(const std::string& id) override {
    std::lock_guard lock(mu_);
    if (delete_error) return delete_error;
    events_.erase(id);
    return {};
  }
  base::Result<int> Prune(std::chrono::nanoseconds max_age) override {
    const base::Time deadline = clock_->Now().Add(-max_age);
    std::lock_guard lock(mu_);
    if (list_error) return list_error;
    int n = 0;
    for (auto it = events_.begin(); it != events_.end();) {
      if (base::Time::FromUnix(it->second.at()) < deadline) {
        it = events_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    return n;
  }

  // Number of stored detections.
  size_t size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }

  // Returned by the operations named; set before the history is shared.
  base::Error save_error;
  base::Error delete_error;
  base::Error list_error;  // List, Ids and Prune

 private:
  std::map<std::string, ApEvent> Snapshot() {
    std::lock_guard lock(mu_);
    return events_;
  }

  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, ApEvent> events_;  // guarded by mu_
};

}  // namespace tavro::services
