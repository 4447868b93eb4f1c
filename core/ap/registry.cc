#include "core/ap/registry.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "core/ap/sdk_notification_source.h"

namespace tavro::ap {
namespace {

struct Registry {
  std::atomic<int32_t> next{0};
  std::shared_mutex mu;
  std::unordered_map<int32_t, std::shared_ptr<SdkNotificationSource>> sources;
};

Registry& Get() {
  static Registry* r = new Registry();  // process-wide, outlives every callback
  return *r;
}

}  // namespace

int32_t ShimNewId() { return Get().next.fetch_add(1, std::memory_order_relaxed) + 1; }

void ShimRegisterInstance(std::shared_ptr<SdkNotificationSource> source) {
  auto& r = Get();
  std::unique_lock<std::shared_mutex> lock(r.mu);
  const int32_t id = source->id();
  r.sources[id] = std::move(source);
}

std::shared_ptr<SdkNotificationSource> ShimLookupInstance(int32_t id) {
  auto& r = Get();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  auto it = r.sources.find(id);
  return it == r.sources.end() ? nullptr : it->second;
}

void ShimUnregisterInstance(int32_t id) {
  auto& r = Get();
  std::shared_ptr<SdkNotificationSource> dropped;  // released outside the lock
  std::unique_lock<std::shared_mutex> lock(r.mu);
  auto it = r.sources.find(id);
  if (it == r.sources.end()) return;
  dropped = std::move(it->second);
  r.sources.erase(it);
  lock.unlock();
}

size_t ShimInstanceCount() {
  auto& r = Get();
  std::shared_lock<std::shared_mutex> lock(r.mu);
  return r.sources.size();
}

}  // namespace tavro::ap
