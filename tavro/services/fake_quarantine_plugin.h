// A quarantine double for the users of services::QuarantinePlugin: entries
// kept in memory (files are not touched), every call recorded, each
// operation's error chosen by the test. Steps run as the real plugin runs
// them, so a failing step stops the operation here too.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/time.h"
#include "tavro/services/quarantine_plugin.h"

namespace tavro::services {

class FakeQuarantinePlugin : public QuarantinePlugin {
 public:
  // Errors the next calls return; an unset one lets the call succeed.
  base::Error copy_error, prune_error, quarantine_error, remove_error, restore_error, walk_error;
  // Number of failed attempts Prune reports on top of the entries it removes.
  int prune_failed = 0;
  // Prune's present: entries stamped before now - max_age go.
  base::Time now = base::Time::FromUnix(1'700'000'000);

  // Adds an entry as if `path` had been quarantined; its id.
  std::string Add(const std::string& path, const std::string& threat, base::Time at = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    quarantine::Entry e;
    e.Id = base::Sprintf("%032d", ++next_id_);
    e.Path = path;
    e.ThreatName = threat;
    e.Timestamp = at;
    entries_[e.Id] = e;
    return e.Id;
  }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.size();
  }

  void Close() override { Record("Close"); }
  base::Error Copy(const std::string& id, const std::string& destination) override {
    Record("Copy " + id + " " + destination);
    std::lock_guard<std::mutex> lock(mu_);
    if (copy_error) return copy_error;
    return entries_.count(id) ? base::Error() : base::Error::New("path not found");
  }
  base::Result<quarantine::Entry> Get(const std::string& id) override {
    Record("Get " + id);
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return base::Error::New("path not found");
    return it->second;
  }
  base::Error Prune(std::chrono::nanoseconds max_age, int* count) override {
    Record("Prune " + std::to_string(max_age.count()));
    std::lock_guard<std::mutex> lock(mu_);
    const base::Time deadline = now.Add(-max_age);
    int n = prune_failed;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.Timestamp < deadline) {
        it = entries_.erase(it);
        ++n;
      } else {
        ++it;
      }
    }
    if (count != nullptr) *count = n;
    return prune_error;
  }
  base::Result<std::string> Quarantine(const std::string& path, const std::string& threat) override {
    Record("Quarantine " + path + " " + threat);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quarantine_error) return quarantine_error;
    }
    return Add(path, threat);
  }
  base::Error Remove(const std::string& id, ::services::QuarantineUpdateRequest_Action action,
                     const std::vector<QuarantineStep>& steps) override {
    Record("Remove " + id + " " + ::services::QuarantineUpdateRequest_Action_Name(action));
    for (const QuarantineStep& step : steps) {
      if (base::Error err = step()) return err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (remove_error) return remove_error;
    return entries_.erase(id) ? base::Error() : base::Error::New("path not found");
  }
  base::Error Restore(const std::string& id, const std::string& destination,
                      const std::vector<QuarantineStep>& steps) override {
    Record("Restore " + id + " " + destination);
    for (const QuarantineStep& step : steps) {
      if (base::Error err = step()) return err;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (restore_error) return restore_error;
    return entries_.erase(id) ? base::Error() : base::Error::New("path not found");
  }
  base::Error Walk(const quarantine::EntryCallback& visitor) override {
    Record("Walk");
    std::vector<quarantine::Entry> entries;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (walk_error) return walk_error;
      for (const auto& [id, e] : entries_) entries.push_back(e);
    }
    for (const quarantine::Entry& e : entries) {
      if (base::Error err = visitor(e)) return err;
    }
    return base::Error();
  }

 private:
  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::string, quarantine::Entry> entries_;
  int next_id_ = 0;
};

}  // namespace tavro::services
