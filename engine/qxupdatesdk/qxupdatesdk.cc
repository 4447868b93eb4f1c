// C entry points of libqxupdatesdk. Handles are checked against the live
// ones, so a destroyed or foreign handle gives QXUPD_E_INVALID_PARAMETER.
// The library calls back on the thread that runs QXUpdSdkPerformUpdate or
// QXUpdSdkPerformInstall; a callback must not call into the same updater.
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/include/qxupdatesdk.h"
#include "engine/qxupdatesdk/updater.h"

namespace {

using tavro::qxupdatesdk::Updater;

struct Registry {
  std::mutex mu;
  std::unordered_map<QXUpdater*, std::shared_ptr<Updater>> live;
};

Registry& Reg() {
  // Destroyed when the library is unloaded; handles do not outlive it.
  static Registry r;
  return r;
}

std::shared_ptr<Updater> Find(QXUPD_HANDLE h) {
  std::lock_guard<std::mutex> lock(Reg().mu);
  auto it = Reg().live.find(h);
  return it == Reg().live.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) QXUPD_HANDLE QXUpdSdkCreate(void) {
  auto u = std::make_shared<Updater>();
  auto* h = reinterpret_cast<QXUpdater*>(u.get());
  std::lock_guard<std::mutex> lock(Reg().mu);
  Reg().live.emplace(h, std::move(u));
  return h;
}

__attribute__((visibility("default"))) int32_t QXUpdSdkDestroy(QXUPD_HANDLE updater) {
  std::lock_guard<std::mutex> lock(Reg().mu);
  auto it = Reg().live.find(updater);
  if (it == Reg().live.end()) return QXUPD_E_INVALID_PARAMETER;
  // A call still running keeps its own reference; its transfer is ended
  // rather than left to hold the updater until its deadline.
  it->second->Cancel();
  Reg().live.erase(it);
  return QXUPD_OK;
}

__attribute__((visibility("default"))) int32_t QXUpdSdkSetOption(QXUPD_HANDLE updater, int32_t option,
                                                                intptr_t value) {
  auto u = Find(updater);
  return u ? u->SetOption(option, value) : QXUPD_E_INVALID_PARAMETER;
}

__attribute__((visibility("default"))) int32_t QXUpdSdkPerformUpdate(QXUPD_HANDLE updater) {
  auto u = Find(updater);
  return u ? u->PerformUpdate() : QXUPD_E_INVALID_PARAMETER;
}

__attribute__((visibility("default"))) int32_t QXUpdSdkPerformInstall(QXUPD_HANDLE updater) {
  auto u = Find(updater);
  return u ? u->PerformInstall() : QXUPD_E_INVALID_PARAMETER;
}

}  // extern "C"
