// The definitions-updater library as the bridge drives it: one method per
// entry point. QXUpdateLib is the library opened by path; tests put a fake
// in its place to answer with codes of their choosing.
#pragma once

#include <memory>
#include <string>

#include "base/dynamic_library.h"
#include "engine/include/qxupdatesdk.h"

namespace tavro::update {

class UpdaterLib {
 public:
  virtual ~UpdaterLib() = default;
  virtual QXUPD_HANDLE Create() = 0;
  virtual int32_t Destroy(QXUPD_HANDLE updater) = 0;
  virtual int32_t SetOption(QXUPD_HANDLE updater, int32_t option, intptr_t value) = 0;
  virtual int32_t PerformUpdate(QXUPD_HANDLE updater) = 0;
  virtual int32_t PerformInstall(QXUPD_HANDLE updater) = 0;
};

// _QXUpdateLib: the library handle and its five entry points, resolved by
// name in a fixed order. Load gives nullptr when the library cannot be
// opened or lacks any of them.
class QXUpdateLib final : public UpdaterLib {
 public:
  static std::unique_ptr<QXUpdateLib> Load(const std::string& path);

  QXUPD_HANDLE Create() override { return create_(); }
  int32_t Destroy(QXUPD_HANDLE u) override { return destroy_(u); }
  int32_t SetOption(QXUPD_HANDLE u, int32_t option, intptr_t value) override {
    return set_option_(u, option, value);
  }
  int32_t PerformUpdate(QXUPD_HANDLE u) override { return perform_update_(u); }
  int32_t PerformInstall(QXUPD_HANDLE u) override { return perform_install_(u); }

 private:
  QXUpdateLib() = default;
  std::unique_ptr<base::DynamicLibrary> lib_;
  pfnQXUpdSdkCreate create_ = nullptr;
  pfnQXUpdSdkDestroy destroy_ = nullptr;
  pfnQXUpdSdkSetOption set_option_ = nullptr;
  pfnQXUpdSdkPerformUpdate perform_update_ = nullptr;
  pfnQXUpdSdkPerformInstall perform_install_ = nullptr;
};

}  // namespace tavro::update
