// The quarantine-store library as the bridge drives it: one method per entry
// point. QXQuarSDK is the library opened by path; tests put a fake in its
// place to reach codes the real store never returns.
#pragma once

#include <memory>
#include <string>

#include "base/dynamic_library.h"
#include "engine/include/qxquar.h"

namespace tavro::quarantine {

// The seam between bridge and library. The bridge has already refused null handles and required
// arguments, so an implementation need not check them again.
class QuarLib {
 public:
  // Virtual because the bridge holds and deletes the object through a QuarLib pointer.
  virtual ~QuarLib() = default;
  // The handle in `*store` is used only after QUAR_OK; GoQuarCreate does not read it on any other
  // status.
  virtual QUAR_STATUS CreateEx(QUAR_HANDLE* store, const QuarCreateParams* params) = 0;
  virtual QUAR_STATUS SetStringOption(QUAR_HANDLE store, int32_t option, const char* value) = 0;
  virtual QUAR_STATUS AddFile(QUAR_HANDLE store, const char* path, const char* threat,
                              int32_t status, int32_t flags, void* reserved, QuarData** data) = 0;
  virtual QUAR_STATUS ReleaseData(QUAR_HANDLE store, QuarData* data) = 0;
  virtual QUAR_STATUS RestoreFile(QUAR_HANDLE store, const char* id, const char* destination,
                                  int32_t flags, void* reserved) = 0;
  // The enumerator made here is advanced by EnumNext, which does not take the store, and ended by
  // EnumDelete, which takes both.
  virtual QUAR_STATUS EnumCreate(QUAR_HANDLE store, QUAR_ENUM_HANDLE* en) = 0;
  virtual QUAR_STATUS EnumNext(QUAR_ENUM_HANDLE en, QuarData** data) = 0;
  virtual QUAR_STATUS EnumDelete(QUAR_HANDLE store, QUAR_ENUM_HANDLE en) = 0;
  virtual QUAR_STATUS Delete(QUAR_HANDLE store) = 0;
  virtual QUAR_STATUS GetData(QUAR_HANDLE store, const char* id, QuarData** data) = 0;
  // `extra` is raw data measured by `size`, not a terminated string.
  virtual QUAR_STATUS SetExtraData(QUAR_HANDLE store, const char* id, const void* extra,
                                   int32_t size) = 0;
};

// _QXQuarSDK: the library handle and its eleven entry points, resolved by
// name in a fixed order. Load gives nullptr when the library cannot be
// opened or lacks any of them.
class QXQuarSDK final : public QuarLib {
 public:
  // The only way to get an instance, as the constructor is private. The methods below rely on
  // this: they call their pointers without a check, which holds because Load never returns an
  // object with one missing.
  static std::unique_ptr<QXQuarSDK> Load(const std::string& path);

  QUAR_STATUS CreateEx(QUAR_HANDLE* store, const QuarCreateParams* params) override {
    return create_ex_(store, params);
  }
  QUAR_STATUS SetStringOption(QUAR_HANDLE store, int32_t option, const char* value) override {
    return set_string_option_(store, option, value);
  }
  QUAR_STATUS AddFile(QUAR_HANDLE store, const char* path, const char* threat, int32_t status,
                      int32_t flags, void* reserved, QuarData** data) override {
    return add_file_(store, path, threat, status, flags, reserved, data);
  }
  QUAR_STATUS ReleaseData(QUAR_HANDLE store, QuarData* data) override {
    return release_data_(store, data);
  }
  QUAR_STATUS RestoreFile(QUAR_HANDLE store, const char* id, const char* destination, int32_t flags,
                          void* reserved) override {
    return restore_file_(store, id, destination, flags, reserved);
  }
  QUAR_STATUS EnumCreate(QUAR_HANDLE store, QUAR_ENUM_HANDLE* en) override {
    return enum_create_(store, en);
  }
  QUAR_STATUS EnumNext(QUAR_ENUM_HANDLE en, QuarData** data) override { return enum_next_(en, data); }
  QUAR_STATUS EnumDelete(QUAR_HANDLE store, QUAR_ENUM_HANDLE en) override {
    return enum_delete_(store, en);
  }
  QUAR_STATUS Delete(QUAR_HANDLE store) override { return delete_(store); }
  QUAR_STATUS GetData(QUAR_HANDLE store, const char* id, QuarData** data) override {
    return get_data_(store, id, data);
  }
  QUAR_STATUS SetExtraData(QUAR_HANDLE store, const char* id, const void* extra,
                           int32_t size) override {
    return set_extra_data_(store, id, extra, size);
  }

 private:
  // Leaves every pointer null and the library unset; Load fills them in before anyone else sees
  // the object.
  QXQuarSDK() = default;
  // Must live as long as the pointers below are used, since they lead into the loaded library.
  // Destroying the object releases it, so stores and enumerators have to be deleted before that.
  std::unique_ptr<base::DynamicLibrary> lib_;
  // One pointer per entry point. A new one needs its lookup added to the chain in Load as well;
  // without it the pointer stays null and the first call through it crashes.
  pfnQuarCreateEx create_ex_ = nullptr;
  pfnQuarSetStringOption set_string_option_ = nullptr;
  pfnQuarAddFile add_file_ = nullptr;
  pfnQuarReleaseData release_data_ = nullptr;
  pfnQuarRestoreFile restore_file_ = nullptr;
  pfnQuarEnumCreate enum_create_ = nullptr;
  pfnQuarEnumDelete enum_delete_ = nullptr;
  pfnQuarEnumNext enum_next_ = nullptr;
  pfnQuarDelete delete_ = nullptr;
  pfnQuarGetData get_data_ = nullptr;
  pfnQuarSetExtraData set_extra_data_ = nullptr;
};

}  // namespace tavro::quarantine
