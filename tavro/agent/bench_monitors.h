// The judges the real-time-protection benchmarks start protection with.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "tavro/agent/ap_manager.h"
#include "tavro/services/ap_activity_monitor.h"

namespace tavro::agent {

// Answers every detection at once with `verdict`, doing nothing with it: the
// floor the real judge is measured against.
template <int64_t verdict>
class InstantMonitor : public services::ApActivityMonitor {
 public:
  std::pair<bool, int64_t> Filter(int64_t, const std::string&, uint64_t) override { return {false, kVerdictNone}; }
  int64_t Verdict(const ::services::ApEvent&) override { return verdict; }
};

// Protection starts once; the judge behind it is switched between runs.
class SwitchMonitor : public services::ApActivityMonitor {
 public:
  std::pair<bool, int64_t> Filter(int64_t pid, const std::string& path, uint64_t size) override {
    return target.load()->Filter(pid, path, size);
  }
  int64_t Verdict(const ::services::ApEvent& ev) override { return target.load()->Verdict(ev); }
  std::atomic<services::ApActivityMonitor*> target{nullptr};
};

}  // namespace tavro::agent
