/*
 * Makes detection ids from one process-wide atomic counter and reads the counter back out of an
 * id. The counter starts at the clock's nanoseconds, and subtracting it from INT64_MAX makes later
 * ids sort first as text. InitScanPluginValues stores without comparing, so seeding from a stored
 * id has to come after it, or the raise is lost.
 */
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
  // fetch_add returns the old value, hence the plus one: a counter of 0 gives n = 1 and the id
  // 7ffffffffffffffe.
  int64_t n = ApEventIndex().fetch_add(1, std::memory_order_relaxed) + 1;
  uint64_t v = static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(n);
  return base::Sprintf("%llx", static_cast<unsigned long long>(v));
}

std::optional<int64_t> IdCounter(std::string_view id) {
  if (id.size() != 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : id) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v << 4 | static_cast<uint64_t>(d);
  }
  // Smaller values would leave too few ids before the form gets shorter.
  if (v <= (uint64_t{1} << 62) || v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(static_cast<uint64_t>(INT64_MAX) - v);
}

void RaiseCounter(std::atomic<int64_t>& counter, int64_t floor) {
  int64_t now = counter.load();
  // A failed exchange reloads `now`, so the loop also ends when another thread has already reached
  // `floor`.
  while (now < floor && !counter.compare_exchange_weak(now, floor)) {
  }
}

bool SeedApEventIdsAfter(std::string_view newest) {
  std::optional<int64_t> c = IdCounter(newest);
  if (!c) return false;
  // The next id is the counter plus one.
  RaiseCounter(ApEventIndex(), *c);
  return true;
}

std::atomic<int64_t>& ApDupScanHits() {
  static std::atomic<int64_t> hits{0};
  return hits;
}

}  // namespace tavro::services
