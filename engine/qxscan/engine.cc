/*
 * Loads and swaps the definitions, hands out instance handles and routes scans to the instances
 * behind them. A scan finds its handle, refreshes that handle's snapshot if the generation has
 * moved on, and runs with no engine-wide lock held. Scan locks a handle's mutex first and mu_
 * second, so code that holds mu_ may only try a handle's mutex.
 */
#include "engine/qxscan/engine.h"

#include <utility>
#include <vector>

namespace tavro::qxscan {

Engine& Engine::Get() {
  static Engine engine;
  return engine;
}

int32_t Engine::Initialize(const char* folder, const InitializeParams* params) {
  if (folder == nullptr || folder[0] == '\0') return QXSCAN_E_PATH;
  // The cast keeps the comparison signed; otherwise a negative nStructSize would turn into a huge
  // value and pass.
  if (params == nullptr || params->nStructSize < static_cast<int32_t>(sizeof(InitializeParams)))
    return QXSCAN_E_PARAM_4;
  if (params->szQxncClientId == nullptr || params->szQxncClientId[0] == '\0')
    return QXSCAN_E_INVALID_ARGUMENT;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> load(load_mu_);
    // Parsing happens before mu_ is taken, so scans go on during a slow load. On failure defs_ is
    // untouched.
    Definitions::Loaded loaded = Definitions::Load(folder);
    if (!loaded.defs) return loaded.code;
    count = loaded.defs->Signatures().size();
    std::shared_ptr<const Definitions> old;
    std::vector<std::shared_ptr<const Definitions>> idle;
    {
      std::unique_lock lock(mu_);
      old = std::exchange(defs_, std::move(loaded.defs));
      generation_.fetch_add(1, std::memory_order_release);
      // Idle handles let go of their snapshot now rather than at their next
      // scan; a running scan keeps its own to the end.
      for (auto& [id, h] : instances_) {
        // Waiting here could deadlock with a scan that holds h->mu and wants mu_. A handle that is
        // busy is skipped and refreshes at its next scan.
        std::unique_lock<std::mutex> own(h->mu, std::try_to_lock);
        if (own.owns_lock()) idle.push_back(std::move(h->defs));
      }
    }
    // `old` is released here, outside mu_: the last scan holding it frees it.
  }
  // Both locks are released by now, so the callback may call into the engine again.
  if (params->fnInitCallback != nullptr)
    params->fnInitCallback(params->pInitCbkContext, QXSCAN_INITCB_DEFS_LOADED,
                           static_cast<uint32_t>(count), nullptr);
  return QXSCAN_OK;
}

std::shared_ptr<const Definitions> Engine::Current() const {
  std::shared_lock lock(mu_);
  return defs_;
}

int32_t Engine::CreateInstance(HTHREATSCANNER* out) {
  if (out == nullptr) return QXSCAN_E_INVALID_ARGUMENT;
  auto handle = std::make_shared<Handle>(std::make_shared<Instance>());
  std::unique_lock lock(mu_);
  if (!defs_) return QXSCAN_E_INIT_REQUIRED;
  // Ids start at 1, so a handle is not null, and a stale one is looked up as a number and never
  // dereferenced.
  const uintptr_t id = ++next_id_;
  instances_.emplace(id, std::move(handle));
  *out = reinterpret_cast<HTHREATSCANNER>(id);
  return QXSCAN_OK;
}

std::shared_ptr<Engine::Handle> Engine::FindHandle(HTHREATSCANNER h) const {
  std::shared_lock lock(mu_);
  auto it = instances_.find(reinterpret_cast<uintptr_t>(h));
  return it == instances_.end() ? nullptr : it->second;
}

std::shared_ptr<Instance> Engine::Find(HTHREATSCANNER h) const {
  auto handle = FindHandle(h);
  return handle ? handle->inst : nullptr;
}

int32_t Engine::DestroyInstance(HTHREATSCANNER h) {
  std::shared_ptr<Instance> inst;
  {
    std::unique_lock lock(mu_);
    auto it = instances_.find(reinterpret_cast<uintptr_t>(h));
    if (it == instances_.end()) return QXSCAN_E_INVALID_HANDLE;
    // Taken before the erase, which may drop the last reference to the handle.
    inst = it->second->inst;
    instances_.erase(it);
  }
  // A scan still running on it keeps it alive, stops soon and calls back no more.
  inst->MarkDestroyed();
  return QXSCAN_OK;
}

int32_t Engine::Scan(HTHREATSCANNER h, int32_t object_type, const char* object, int32_t clean,
                     int32_t* status, int32_t* threat_type, int64_t* bytes,
                     const char* display, int fd) {
  std::shared_ptr<Handle> handle = FindHandle(h);
  if (!handle) return QXSCAN_E_INVALID_HANDLE;
  const Definitions* defs = nullptr;
  std::shared_ptr<const Definitions> held;
  std::unique_lock<std::mutex> own(handle->mu, std::try_to_lock);
  if (own.owns_lock()) {
    // A new handle has no snapshot, and Initialize empties idle ones, so null forces a fetch as
    // well.
    if (!handle->defs || handle->generation != generation_.load(std::memory_order_acquire)) {
      std::shared_lock lock(mu_);
      handle->defs = defs_;
      handle->generation = generation_.load(std::memory_order_relaxed);
    }
    defs = handle->defs.get();
  } else {
    // Another call on the same handle is scanning; the instance refuses
    // this one, but it must not touch that call's snapshot.
    held = Current();
    defs = held.get();
  }
  if (defs == nullptr) return QXSCAN_E_INIT_REQUIRED;
  ScanOutcome outcome;
  int32_t code = handle->inst->Scan(*defs, object_type, object, clean == 1, display, &outcome, fd);
  if (status) *status = outcome.status;
  if (threat_type) *threat_type = outcome.threat_type;
  if (bytes) *bytes = outcome.bytes;
  return code;
}

}  // namespace tavro::qxscan
