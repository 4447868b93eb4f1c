// The judge of on-access detections, handed to ScanPlugin::ApStart. Both
// calls run on the protection library's workers while the accessing
// process waits, so they must answer promptly.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "tavro/services/schema/tavro.pb.h"

namespace tavro::services {

class ApActivityMonitor {
 public:
  virtual ~ApActivityMonitor() = default;
  // (handled, verdict): when handled, the verdict goes to the kernel side
  // and Verdict is not asked.
  virtual std::pair<bool, int64_t> Filter(int64_t pid, const std::string& path, uint64_t size) = 0;
  // The verdict code for a completed detection.
  virtual int64_t Verdict(const ::services::ApEvent& event) = 0;
};

}  // namespace tavro::services
