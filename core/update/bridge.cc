/*
 * Forwards each updater operation to an UpdaterLib table, after turning a null table or handle
 * into kInvalidParameter, or into a null handle in GoUpdaterNew. A handle made by GoUpdaterNew is
 * set up by GoUpdaterInit, optionally given a proxy by GoUpdaterSetProxy, then used for update and
 * install and ended by GoUpdaterDelete. Nothing is kept here between calls, so the caller holds
 * both table and handle and must pass them as a pair.
 */
#include "core/update/bridge.h"

#include <string_view>

namespace tavro::update {
namespace {

// Null and "" both mean "not set", so callers may pass either for an optional argument.
bool Empty(const char* s) { return s == nullptr || *s == '\0'; }

}  // namespace

std::unique_ptr<UpdaterLib> GoUpdateSDKLoad(const char* path) {
  if (path == nullptr) return nullptr;
  return QXUpdateLib::Load(path);
}

// Resets the caller's own pointer, leaving it null. Delete the table's handles first, because
// GoUpdaterDelete needs the table to reach Destroy.
void GoUpdateSDKUnload(std::unique_ptr<UpdaterLib>& table) { table.reset(); }

QXUPD_HANDLE GoUpdaterNew(UpdaterLib* table) {
  if (table == nullptr) return nullptr;
  return table->Create();
}

int32_t GoUpdaterInit(UpdaterLib* table, QXUPD_HANDLE handle, const char* remote,
                      const char* folder, const char* extra, int32_t id, const char* trusted_key) {
  if (table == nullptr || handle == nullptr) return kInvalidParameter;
  int32_t rc = table->SetOption(handle, QXUPD_OPT_CALLBACK, reinterpret_cast<intptr_t>(&goUpdateCallback));
  if (rc != 0) return rc;
  rc = table->SetOption(handle, QXUPD_OPT_CALLBACK_CTX, static_cast<intptr_t>(id));
  if (rc != 0) return rc;
  rc = table->SetOption(handle, QXUPD_OPT_SERVER, reinterpret_cast<intptr_t>(remote));
  if (rc != 0) return rc;
  rc = table->SetOption(handle, QXUPD_OPT_TARGET_FOLDER, reinterpret_cast<intptr_t>(folder));
  if (rc != 0) return rc;
  if (!Empty(extra)) {
    rc = table->SetOption(handle, QXUPD_OPT_CURRENT_FOLDER, reinterpret_cast<intptr_t>(extra));
    if (rc != 0) return rc;
  }
  if (!Empty(trusted_key)) {
    // The built-in key is its PEM text; a configured one may be a file.
    int option = std::string_view(trusted_key).starts_with("-----BEGIN ") ? QXUPD_OPT_TRUSTED_KEY_PEM : QXUPD_OPT_TRUSTED_KEY;
    rc = table->SetOption(handle, option, reinterpret_cast<intptr_t>(trusted_key));
  }
  // Still 0 when no key was given, since earlier failures have returned; otherwise the result of
  // the key option.
  return rc;
}

int32_t GoUpdaterSetProxy(UpdaterLib* table, QXUPD_HANDLE handle, const char* server,
                          const char* auth) {
  if (table == nullptr || handle == nullptr) return kInvalidParameter;
  // No server means no proxy, which counts as success; auth is then ignored even if it is set.
  if (Empty(server)) return 0;
  int32_t rc = table->SetOption(handle, QXUPD_OPT_PROXY, reinterpret_cast<intptr_t>(server));
  // Auth is sent only once the server was accepted, so the first failure is the one returned.
  if (rc == 0 && !Empty(auth)) {
    rc = table->SetOption(handle, QXUPD_OPT_PROXY_AUTH, reinterpret_cast<intptr_t>(auth));
  }
  return rc;
}

int32_t GoUpdaterUpdate(UpdaterLib* table, QXUPD_HANDLE handle) {
  if (table == nullptr || handle == nullptr) return kInvalidParameter;
  return table->PerformUpdate(handle);
}

int32_t GoUpdaterInstall(UpdaterLib* table, QXUPD_HANDLE handle) {
  if (table == nullptr || handle == nullptr) return kInvalidParameter;
  return table->PerformInstall(handle);
}

int32_t GoUpdaterDelete(UpdaterLib* table, QXUPD_HANDLE handle) {
  if (table == nullptr || handle == nullptr) return kInvalidParameter;
  return table->Destroy(handle);
}

}  // namespace tavro::update
