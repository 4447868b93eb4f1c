// Maps the small integer ids that C libraries hand back to their callbacks
// onto the objects those callbacks are for.
//
// A library that calls back on its own threads gets an id, never an object
// address: a callback that comes late (after the object was closed) looks its
// id up, finds nothing and returns, instead of reaching freed memory. The
// returned shared_ptr keeps the object alive while a callback runs.
//
// Each user keeps one process-wide instance that is never destroyed, as an
// abandoned library call may still call back while the process exits:
//
//   CallbackRegistry<Scanner, uint32_t>& Scanners() {
//     static auto* r = new CallbackRegistry<Scanner, uint32_t>();
//     return *r;
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tavro::base {

template <typename T, typename Id = int32_t>
class CallbackRegistry {
  static_assert(std::is_integral_v<Id>, "ids are integers");

 public:
  CallbackRegistry() = default;
  CallbackRegistry(const CallbackRegistry&) = delete;
  CallbackRegistry& operator=(const CallbackRegistry&) = delete;

  // The next id: 1, 2, 3 and so on. 0 is never handed out, so a library's
  // zeroed context never names an object, not even after the counter wraps.
  Id NewId() {
    for (;;) {
      const Id id = static_cast<Id>(next_.fetch_add(1, std::memory_order_relaxed) + 1);
      if (id != 0) return id;
    }
  }

  // Stores `object` under `id`, replacing what was there.
  void Register(Id id, std::shared_ptr<T> object) {
    std::shared_ptr<T> replaced;  // released outside the lock
    std::unique_lock<std::shared_mutex> lock(mu_);
    std::shared_ptr<T>& slot = objects_[id];
    replaced = std::exchange(slot, std::move(object));
  }

  // The object under `id`, or null.
  std::shared_ptr<T> Lookup(Id id) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = objects_.find(id);
    return it == objects_.end() ? nullptr : it->second;
  }

  // Removes the entry of `id`, so later callbacks find nothing. With
  // `only_if` set, the entry goes only when it is that object: an object
  // that is closed late never removes a successor registered under its id.
  // Returns the removed object (null when nothing was removed), so the
  // caller decides when it is released; never under the registry's lock.
  std::shared_ptr<T> Unregister(Id id, const T* only_if = nullptr) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    auto it = objects_.find(id);
    if (it == objects_.end() || (only_if != nullptr && it->second.get() != only_if)) return nullptr;
    std::shared_ptr<T> removed = std::move(it->second);
    objects_.erase(it);
    lock.unlock();
    return removed;
  }

  // Number of registered objects.
  size_t Size() const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    return objects_.size();
  }

 private:
  std::atomic<std::make_unsigned_t<Id>> next_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<Id, std::shared_ptr<T>> objects_;
};

}  // namespace tavro::base
