#include "engine/qxscan/engine.h"

#include <utility>

namespace tavro::qxscan {

Engine& Engine::Get() {
  static Engine engine;
  return engine;
}

int32_t Engine::Initialize(const char* folder, const InitializeParams* params) {
  if (folder == nullptr || folder[0] == '\0') return QXSCAN_E_PATH;
  if (params == nullptr || params->nStructSize < static_cast<int32_t>(sizeof(InitializeParams)))
    return QXSCAN_E_PARAM_4;
  if (params->szQxncClientId == nullptr || params->szQxncClientId[0] == '\0')
    return QXSCAN_E_INVALID_ARGUMENT;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> load(load_mu_);
    Definitions::Loaded loaded = Definitions::Load(folder);
    if (!loaded.defs) return loaded.code;
    count = loaded.defs->Signatures().size();
    std::shared_ptr<const Definitions> old;
    {
      std::lock_guard<std::mutex> lock(mu_);
      old = std::exchange(defs_, std::move(loaded.defs));
    }
    // `old` is released here, outside mu_: the last scan holding it frees it.
  }
  if (params->fnInitCallback != nullptr)
    params->fnInitCallback(params->pInitCbkContext, QXSCAN_INITCB_DEFS_LOADED,
                           static_cast<uint32_t>(count), nullptr);
  return QXSCAN_OK;
}

std::shared_ptr<const Definitions> Engine::Current() const {
  std::lock_guard<std::mutex> lock(mu_);
  return defs_;
}

int32_t Engine::CreateInstance(HTHREATSCANNER* out) {
  if (out == nullptr) return QXSCAN_E_INVALID_ARGUMENT;
  auto inst = std::make_shared<Instance>();
  std::lock_guard<std::mutex> lock(mu_);
  if (!defs_) return QXSCAN_E_INIT_REQUIRED;
  const uintptr_t id = ++next_id_;
  instances_.emplace(id, std::move(inst));
  *out = reinterpret_cast<HTHREATSCANNER>(id);
  return QXSCAN_OK;
}

std::shared_ptr<Instance> Engine::Find(HTHREATSCANNER h) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = instances_.find(reinterpret_cast<uintptr_t>(h));
  return it == instances_.end() ? nullptr : it->second;
}

int32_t Engine::DestroyInstance(HTHREATSCANNER h) {
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(reinterpret_cast<uintptr_t>(h));
    if (it == instances_.end()) return QXSCAN_E_INVALID_HANDLE;
    inst = std::move(it->second);
    instances_.erase(it);
  }
  // A scan still running on it keeps it alive, stops soon and calls back no more.
  inst->MarkDestroyed();
  return QXSCAN_OK;
}

int32_t Engine::Scan(HTHREATSCANNER h, int32_t object_type, const char* object, int32_t clean,
                     int32_t* status, int32_t* threat_type, int64_t* bytes,
                     const char* display) {
  std::shared_ptr<Instance> inst = Find(h);
  if (!inst) return QXSCAN_E_INVALID_HANDLE;
  std::shared_ptr<const Definitions> defs = Current();
  if (!defs) return QXSCAN_E_INIT_REQUIRED;
  ScanOutcome outcome;
  int32_t code = inst->Scan(*defs, object_type, object, clean == 1, display, &outcome);
  if (status) *status = outcome.status;
  if (threat_type) *threat_type = outcome.threat_type;
  if (bytes) *bytes = outcome.bytes;
  return code;
}

}  // namespace tavro::qxscan
