// Native bridge to the quarantine-store library: each function checks the
// library record, handles and required arguments, then makes one call.
#pragma once

#include <cstdint>
#include <memory>

#include "core/quarantine/quar_lib.h"

namespace tavro::quarantine {

// Status of a bridge call whose library record, store handle or a required
// argument is null.
inline constexpr QUAR_STATUS kBridgeNullStatus = 10;

// Opens the library at `path`; nullptr when it cannot be opened or lacks an
// entry point.
std::unique_ptr<QuarLib> GoQuarSDKLoad(const char* path);
// Releases the record (closing the library); a null record is ignored.
void GoQuarSDKUnload(std::unique_ptr<QuarLib>& sdk);

// QuarCreateEx with the parameters {8, 0}, then option 1 = folder; when the
// option is refused the new store is closed again.
QUAR_STATUS GoQuarCreate(QuarLib* sdk, const char* folder, QUAR_HANDLE* out);
// QuarSetStringOption on an open store (option 2: the largest file it takes).
QUAR_STATUS GoQuarSetStringOption(QuarLib* sdk, QUAR_HANDLE store, int32_t option, const char* value);
void GoQuarDelete(QuarLib* sdk, QUAR_HANDLE store);
QUAR_STATUS GoQuarAddFile(QuarLib* sdk, QUAR_HANDLE store, const char* path, const char* threat,
                          int32_t status, int32_t flags, void* reserved, QuarData** out);
QUAR_STATUS GoQuarEnumCreate(QuarLib* sdk, QUAR_HANDLE store, QUAR_ENUM_HANDLE* out);
QUAR_STATUS GoQuarEnumNext(QuarLib* sdk, QUAR_ENUM_HANDLE en, QuarData** out);
void GoQuarEnumDelete(QuarLib* sdk, QUAR_HANDLE store, QUAR_ENUM_HANDLE en);
QUAR_STATUS GoQuarGetData(QuarLib* sdk, QUAR_HANDLE store, const char* id, QuarData** out);
void GoQuarReleaseData(QuarLib* sdk, QUAR_HANDLE store, QuarData* data);
QUAR_STATUS GoQuarRestoreFile(QuarLib* sdk, QUAR_HANDLE store, const char* id,
                              const char* destination, int32_t flags, void* out);
QUAR_STATUS GoQuarSetExtraData(QuarLib* sdk, QUAR_HANDLE store, const char* id, const void* data,
                               int32_t size);

}  // namespace tavro::quarantine
