#include "tavro/services/scan_plugin.h"

#include <chrono>
#include <climits>

#include "base/error.h"
#include "base/vars.h"

namespace tavro::services {
namespace {

std::atomic<int64_t>& ApEventIndex() {
  static std::atomic<int64_t> index{0};
  return index;
}

}  // namespace

void InitScanPluginValues() {
  ApEventIndex().store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
  base::PublishVar("ScanApDupHits", [] { return std::to_string(ApDupScanHits().load()); });
}

std::string NextApEventId() {
  int64_t n = ApEventIndex().fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t v = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(n);
  return base::Sprintf("%llx", static_cast<unsigned long long>(v));
}

std::atomic<int64_t>& ApDupScanHits() {
  static std::atomic<int64_t> hits{0};
  return hits;
}

}  // namespace tavro::services
