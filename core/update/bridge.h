// Native bridge to the definitions-updater library.
#pragma once

#include <cstdint>
#include <memory>

#include "core/update/updater_lib.h"

// The callback handed to every updater as option 602. ctx carries the
// updater's 32-bit id (option 603), never an address; the call is routed
// through the process-wide registry of updaters.
extern "C" int32_t goUpdateCallback(int32_t code, void* data, void* ctx);

namespace tavro::update {

// What the bridge returns for a null table or handle.
inline constexpr int32_t kInvalidParameter = QXUPD_E_INVALID_PARAMETER;

std::unique_ptr<UpdaterLib> GoUpdateSDKLoad(const char* path);
void GoUpdateSDKUnload(std::unique_ptr<UpdaterLib>& table);
QXUPD_HANDLE GoUpdaterNew(UpdaterLib* table);
// Options 602 callback, 603 id, 600 remote, 699 folder, 697 extra (when
// non-empty), 698 trusted key file (when non-empty), in this order,
// stopping at the first non-zero result.
int32_t GoUpdaterInit(UpdaterLib* table, QXUPD_HANDLE handle, const char* remote,
                      const char* folder, const char* extra, int32_t id, const char* trusted_key);
// Option 1 = server, then 2 = auth when auth is non-empty; nothing for an
// empty server.
int32_t GoUpdaterSetProxy(UpdaterLib* table, QXUPD_HANDLE handle, const char* server,
                          const char* auth);
int32_t GoUpdaterUpdate(UpdaterLib* table, QXUPD_HANDLE handle);
int32_t GoUpdaterInstall(UpdaterLib* table, QXUPD_HANDLE handle);
int32_t GoUpdaterDelete(UpdaterLib* table, QXUPD_HANDLE handle);

}  // namespace tavro::update
