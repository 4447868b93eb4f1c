/*
 * Drives one handle of the updater library through the bridge functions and turns its result codes
 * into errors. New sets the handle up and registers the object under an id; the library's calls
 * come back with that id through goUpdateCallback, which finds the object and passes them to
 * Callback, and so to the function given to Update. handle_mu_ guards the handle and the cancelled
 * flag, mu_ the progress function. Callback takes only mu_, so it never waits for a Cancel or
 * Close that holds handle_mu_.
 */
#include "core/update/updater.h"

#include <map>

#include "base/callback_registry.h"
#include "core/update/bridge.h"

namespace tavro::update {
namespace {

// id -> updater, for the library's callbacks, which carry only the id.
base::CallbackRegistry<Updater>& Updaters() {
  static auto* r = new base::CallbackRegistry<Updater>();  // outlives every updater
  return *r;
}

// The proxy address as it may be logged: any "user:password@" part dropped.
std::string ProxyForLog(const std::string& server) {
  size_t scheme = server.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  // The last '@' is taken, so a password that itself contains '@' is dropped whole.
  size_t at = server.rfind('@');
  if (at == std::string::npos || at < start) return server;
  return server.substr(0, start) + server.substr(at + 1);
}

}  // namespace

base::Error FmtError(int32_t code) {
  struct Known {
    int32_t code;
    const char* text;
  };
  static const Known kKnown[] = {
      {-1000, "invalid option value"}, {-1001, "invalid parameter"}, {-2000, "bad server name"},
      {-2001, "bad proxy name"}, {-2002, "bad remote location"}, {-2003, "bad local path"},
      {-2004, "invalid object"}, {-2005, "install failed"}, {-2006, "install cannot create symlink"},
      {-2100, "cannot connect"}, {-2101, "http error 202"}, {-2102, "http error 403"},
      {-2103, "cloud not login"}, {-2104, "invalid url"}, {-2105, "invalid write param"},
      {-2106, "http error"}, {-2107, "write error"}, {-2108, "io timeout"},
      {-2109, "io recv error"}, {-2110, "io send error"}, {-2111, "invalid response"},
      {-2112, "http error 404"}, {-2200, "service stopped"}, {-3000, "unknown error"}};
  // Built once, on the first call, and never freed, so errors can still be looked up during
  // process exit. Code 0 is not listed and would become "update error 0", so callers test for
  // success first.
  static const std::map<int32_t, base::Error>* errors = [] {
    auto* m = new std::map<int32_t, base::Error>();
    for (const Known& k : kKnown) m->emplace(k.code, base::Error::New(k.text));
    return m;
  }();
  auto it = errors->find(code);
  if (it != errors->end()) return it->second;
  return base::Errorf("update error %d", code);
}

base::Result<std::shared_ptr<Updater>> Updater::New(UpdaterLib* table, const Setup& s,
                                                    const log::Logger& lib_logger,
                                                    const log::Logger& logger) {
  QXUPD_HANDLE handle = GoUpdaterNew(table);
  if (handle == nullptr) return base::Error::New("failed to create updater");
  // Taken before the init call, which hands the id to the library as the context of its callbacks.
  const int32_t id = Updaters().NewId();
  int32_t rc = GoUpdaterInit(table, handle, s.remote.c_str(), s.location.c_str(), s.extra.c_str(),
                             id, s.trusted_key.c_str());
  if (rc != 0) {
    // No Updater owns the handle yet, so each failing path from here on has to delete it itself.
    GoUpdaterDelete(table, handle);
    return FmtError(rc);
  }
  if (!s.proxy.empty()) {
    // The credentials stay out of the log.
    lib_logger.Debug("updater proxy", {{"proxy", ProxyForLog(s.proxy)}});
    rc = GoUpdaterSetProxy(table, handle, s.proxy.c_str(), s.proxy_auth.c_str());
    if (rc != 0) {
      GoUpdaterDelete(table, handle);
      return FmtError(rc);
    }
  }
  std::shared_ptr<Updater> u(new Updater());
  u->table_ = table;
  u->handle_ = handle;
  u->id_ = id;
  u->logger_ = logger.With({{"comp", "update"}, {"id", id}});
  // Registered last, so a failed setup leaves no entry behind. A callback arriving earlier finds
  // no updater and is answered with 0.
  Updaters().Register(id, u);
  return u;
}

Updater::~Updater() { Close(); }

std::shared_ptr<Updater> Updater::Find(int32_t id) { return Updaters().Lookup(id); }

base::Error Updater::Update(ProgressCallback cbk) {
  UpdaterLib* table = nullptr;
  QXUPD_HANDLE handle = nullptr;
  {
    // Held only to copy the pointers: keeping it during the library call would block Cancel until
    // the update had ended.
    std::lock_guard<std::mutex> lock(handle_mu_);
    if (cancelled_) return FmtError(QXUPD_E_SERVICE_STOPPED);
    table = table_;
    handle = handle_;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    cbk_ = std::make_shared<const ProgressCallback>(std::move(cbk));
  }
  // A Cancel from here on destroys the handle under the running call; the
  // library ends the call with its "service stopped" code.
  int32_t rc = GoUpdaterUpdate(table, handle);
  {
    std::lock_guard<std::mutex> lock(mu_);
    cbk_.reset();
  }
  return rc == 0 ? base::Error() : FmtError(rc);
}

base::Error Updater::Install() {
  logger_.Debug("installing");
  UpdaterLib* table = nullptr;
  QXUPD_HANDLE handle = nullptr;
  {
    // After a Cancel handle_ is null, so the flag must be tested before the handle is used.
    std::lock_guard<std::mutex> lock(handle_mu_);
    if (cancelled_) return FmtError(QXUPD_E_SERVICE_STOPPED);
    table = table_;
    handle = handle_;
  }
  int32_t rc = GoUpdaterInstall(table, handle);
  return rc == 0 ? base::Error() : FmtError(rc);
}

void Updater::Close() {
  // Released after the lock: the registry's reference may be the last one.
  std::shared_ptr<Updater> registered;
  // Declared after `registered`, so the lock is released first. Dropping the last reference runs
  // the destructor, which calls Close and locks this mutex again.
  std::lock_guard<std::mutex> lock(handle_mu_);
  // table_ and not handle_ marks a closed updater, since Cancel clears only handle_. Close after
  // Cancel thus still unregisters, but does not destroy the handle twice.
  if (table_ == nullptr) return;
  logger_.Debug("closing");
  registered = Updaters().Unregister(id_, this);
  if (handle_ != nullptr) GoUpdaterDelete(table_, handle_);
  table_ = nullptr;
  handle_ = nullptr;
}

void Updater::Cancel() {
  std::lock_guard<std::mutex> lock(handle_mu_);
  // Set before the early return, so that a Cancel after Close also makes later calls fail.
  cancelled_ = true;
  if (table_ == nullptr || handle_ == nullptr) return;
  logger_.Debug("cancelling");
  GoUpdaterDelete(table_, handle_);
  handle_ = nullptr;
}

int32_t Updater::Callback(int32_t code, void* data) {
  std::shared_ptr<const ProgressCallback> cbk;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The copy keeps the function alive if Update resets cbk_ meanwhile, and lets it run without
    // the lock.
    cbk = cbk_;
  }
  // Calling an empty std::function would throw, so an empty one counts as none.
  if (!cbk || !*cbk) return 0;
  std::string text;
  switch (code) {
    case QXUPD_CB_DOWNLOADING:
      if (data != nullptr) text = static_cast<const char*>(data);
      break;
    case QXUPD_CB_PROGRESS:
    case QXUPD_CB_TOTAL:
    case QXUPD_CB_CURRENT:
    case QXUPD_CB_INSTALL_REQUIRED:
    case QXUPD_CB_INSTALLED:
      if (data != nullptr) text = std::to_string(*static_cast<const int32_t*>(data));
      break;
    default:
      break;
  }
  return static_cast<int32_t>((*cbk)(code, text));
}

}  // namespace tavro::update

extern "C" int32_t goUpdateCallback(int32_t code, void* data, void* ctx) {
  // The pointer is the id itself, never an address to follow: its low 32 bits are taken back as a
  // signed number.
  const auto id = static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ctx)));
  std::shared_ptr<tavro::update::Updater> u = tavro::update::Updater::Find(id);
  if (!u) return 0;
  return u->Callback(code, data);
}
