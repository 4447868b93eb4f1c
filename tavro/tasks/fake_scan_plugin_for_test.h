// A scan plugin for the task tests that only records definitions switches.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tavro/services/scan_plugin.h"

namespace tavro::tasks::testing {

// Only SwitchDb has an effect; the other overrides return fixed answers to complete the interface.
// The lock lets a test read the list while a task runs on another thread.
class SwitchRecordingScanPlugin : public services::ScanPlugin {
 public:
  // Returned by each SwitchDb call while set; empty means success. The mutex does not cover it, so
  // change it only between runs.
  base::Error switch_error;

  std::vector<std::string> Switches() const {
    std::lock_guard<std::mutex> lock(mu_);
    return switches_;
  }

  base::Error ApExcludeProcess(int64_t, int64_t) override { return {}; }
  base::Error ApFlushCache() override { return {}; }
  bool ApHealthy() override { return true; }
  base::Error ApStart(services::ApActivityMonitor*) override { return {}; }
  base::Error ApStop() override { return {}; }
  void Close() override {}
  bool IsApRunning() override { return false; }
  base::Result<std::shared_ptr<services::ScanEventChannel>> Scan(const base::Context*, ::services::ScanType,
                                                                 ::services::ScanAction,
                                                                 const ::services::ScanCreateRequest_Options*,
                                                                 const std::vector<std::string>&,
                                                                 std::shared_ptr<services::ScanVisitor>) override {
    // An error instead of an empty channel makes a task that scans by mistake fail at once.
    return base::Error::New("not scanning here");
  }
  base::Error SwitchDb(const std::string& folder) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the result is returned, so a refused switch appears in the list too.
    switches_.push_back(folder);
    return switch_error;
  }
  base::Error SyncSettings() override { return {}; }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> switches_;
};

}  // namespace tavro::tasks::testing
