/*
 * Guards each call into the quarantine-store library against null pointers and passes the
 * library's own status back unchanged. A caller loads the library, creates a store, works on it
 * through the handle, and deletes enumerators and the store before it unloads, because the handles
 * are of use only with the library that made them. Functions that return a status report a null as
 * kBridgeNullStatus, while the clean-up functions ignore it.
 */
#include "core/quarantine/bridge.h"

namespace tavro::quarantine {

std::unique_ptr<QuarLib> GoQuarSDKLoad(const char* path) {
  // Checked here because Load takes a std::string, which must not be built from a null pointer.
  if (path == nullptr) return nullptr;
  return QXQuarSDK::Load(path);
}

void GoQuarSDKUnload(std::unique_ptr<QuarLib>& sdk) { sdk.reset(); }

QUAR_STATUS GoQuarCreate(QuarLib* sdk, const char* folder, QUAR_HANDLE* out) {
  if (sdk == nullptr || folder == nullptr || out == nullptr) return kBridgeNullStatus;
  QuarCreateParams params{8, 0};
  // The new handle stays local until the folder is set, so on failure `*out` keeps its old value
  // and the caller has nothing to delete.
  QUAR_HANDLE store = nullptr;
  QUAR_STATUS st = sdk->CreateEx(&store, &params);
  if (st != QUAR_OK) return st;
  st = sdk->SetStringOption(store, QUAR_OPT_FOLDER, folder);
  if (st != QUAR_OK) {
    // The status of this Delete is dropped; the caller gets the one that explains the refusal.
    sdk->Delete(store);
    return st;
  }
  *out = store;
  return QUAR_OK;
}

QUAR_STATUS GoQuarSetStringOption(QuarLib* sdk, QUAR_HANDLE store, int32_t option, const char* value) {
  if (sdk == nullptr || store == nullptr || value == nullptr) return kBridgeNullStatus;
  return sdk->SetStringOption(store, option, value);
}

void GoQuarDelete(QuarLib* sdk, QUAR_HANDLE store) {
  if (sdk == nullptr || store == nullptr) return;
  sdk->Delete(store);
}

// `reserved` may be null and is passed on as it is, as are `status` and `flags`.
QUAR_STATUS GoQuarAddFile(QuarLib* sdk, QUAR_HANDLE store, const char* path, const char* threat,
                          int32_t status, int32_t flags, void* reserved, QuarData** out) {
  if (sdk == nullptr || store == nullptr || path == nullptr || threat == nullptr || out == nullptr) {
    return kBridgeNullStatus;
  }
  return sdk->AddFile(store, path, threat, status, flags, reserved, out);
}

QUAR_STATUS GoQuarEnumCreate(QuarLib* sdk, QUAR_HANDLE store, QUAR_ENUM_HANDLE* out) {
  if (sdk == nullptr || store == nullptr || out == nullptr) return kBridgeNullStatus;
  return sdk->EnumCreate(store, out);
}

// Takes no store handle, only the enumerator. The end of the list comes back as a library status,
// not as a null record.
QUAR_STATUS GoQuarEnumNext(QuarLib* sdk, QUAR_ENUM_HANDLE en, QuarData** out) {
  if (sdk == nullptr || en == nullptr || out == nullptr) return kBridgeNullStatus;
  return sdk->EnumNext(en, out);
}

void GoQuarEnumDelete(QuarLib* sdk, QUAR_HANDLE store, QUAR_ENUM_HANDLE en) {
  if (sdk == nullptr || store == nullptr || en == nullptr) return;
  sdk->EnumDelete(store, en);
}

QUAR_STATUS GoQuarGetData(QuarLib* sdk, QUAR_HANDLE store, const char* id, QuarData** out) {
  if (sdk == nullptr || store == nullptr || id == nullptr || out == nullptr) return kBridgeNullStatus;
  return sdk->GetData(store, id, out);
}

void GoQuarReleaseData(QuarLib* sdk, QUAR_HANDLE store, QuarData* data) {
  if (sdk == nullptr || store == nullptr || data == nullptr) return;
  sdk->ReleaseData(store, data);
}

// `out` is not checked, so null is accepted; it goes into the library's reserved argument.
QUAR_STATUS GoQuarRestoreFile(QuarLib* sdk, QUAR_HANDLE store, const char* id,
                              const char* destination, int32_t flags, void* out) {
  if (sdk == nullptr || store == nullptr || id == nullptr || destination == nullptr) {
    return kBridgeNullStatus;
  }
  return sdk->RestoreFile(store, id, destination, flags, out);
}

QUAR_STATUS GoQuarSetExtraData(QuarLib* sdk, QUAR_HANDLE store, const char* id, const void* data,
                               int32_t size) {
  // Null data is accepted only with size 0: (nullptr, 0) reaches the library, while (nullptr, 5)
  // gives kBridgeNullStatus.
  if (sdk == nullptr || store == nullptr || id == nullptr || (data == nullptr && size != 0)) {
    return kBridgeNullStatus;
  }
  return sdk->SetExtraData(store, id, data, size);
}

}  // namespace tavro::quarantine
