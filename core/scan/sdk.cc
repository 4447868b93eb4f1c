/*
 * Loads and initialises the scanner library, creates engine instances from it, and routes the
 * engine's callbacks to the scanner they concern. An instance carries a numeric id as its callback
 * context; the two Handle functions look that id up, so a late call for an unregistered scanner
 * finds nothing instead of a dangling pointer. Sdk methods copy the library reference under mu_
 * and then work on the copy, which keeps the library loaded even if Close runs meanwhile. The
 * library's own lock is taken only after mu_ is released, so the two are never held together here.
 */
#include "core/scan/sdk.h"

#include "base/callback_registry.h"
#include "core/scan/results.h"
#include "core/scan/scanner.h"

namespace tavro::scan {
namespace {

base::CallbackRegistry<Scanner, uint32_t>& Scanners() {
  // Never destroyed: an abandoned engine call may call back during exit.
  static auto* r = new base::CallbackRegistry<Scanner, uint32_t>();
  return *r;
}

}  // namespace

void RegisterScanner(const std::shared_ptr<Scanner>& s) { Scanners().Register(s->Id(), s); }

std::shared_ptr<Scanner> LookupScanner(uint32_t id) { return Scanners().Lookup(id); }

void UnregisterScanner(uint32_t id) { Scanners().Unregister(id); }

size_t RegisteredScanners() { return Scanners().Size(); }

uint32_t NextScannerId() { return Scanners().NewId(); }

// The shared pointer keeps the scanner alive until its callback returns, even if it is
// unregistered meanwhile. An unknown id is answered with 1.
uint32_t HandleInitCallback(uint32_t id, uint32_t code, uint32_t param, void* data) {
  auto s = LookupScanner(id);
  if (!s) return 1;
  return s->InitCallback(code, data);
}

void HandleProgressCallback(uint32_t id, const ScanCbkParams* params, int32_t* action) {
  auto s = LookupScanner(id);
  // The action is left as the engine passed it.
  if (!s) return;
  s->ProgressCallback(params, action);
}

base::Result<std::shared_ptr<Sdk>> Sdk::New(const SdkConfig& in, log::Logger base,
                                            std::unique_ptr<ScanLib> given) {
  log::Logger logger = base.With("comp", "scansdk");
  // Defaults go into a copy, which the Sdk then keeps, so Config() shows the values really used.
  SdkConfig config = in;
  if (config.lib.empty()) config.lib = kDefaultScanLib;
  if (config.scan_timeout.count() == 0) config.scan_timeout = kDefaultScanTimeout;
  // Checked before loading, so an incomplete configuration never touches the library.
  if (config.client_id.empty() || config.plugins.empty()) {
    return base::Error::New("required arguments missing");
  }
  logger.Debug("loading scan library", {{"path", config.lib}});
  // A given library takes precedence; the configured path is then only logged.
  QXScanLib* table = given ? WrapScanLib(std::move(given)) : GoScanSDKLoad(config.lib.c_str());
  if (table == nullptr) {
    logger.Error("failed to load scan lib", {{"path", config.lib}});
    return base::Error::New("failed to load scan library");
  }
  // From here the table has an owner, so each later return either hands it on or unloads it.
  auto lib = std::make_shared<LoadedLib>(table, config.client_id);
  if (base::Error err = Init(*lib, config.plugins, logger)) {
    logger.Error("sdk initialization failed", {err});
    return err;  // the table is unloaded with `lib`
  }
  return std::shared_ptr<Sdk>(new Sdk(std::move(lib), std::move(config), std::move(base)));
}

Sdk::~Sdk() { Close(); }

base::Error Sdk::Init(LoadedLib& lib, const std::string& plugins, const log::Logger& logger) {
  logger.Debug("initializing sdk");
  int32_t code;
  {
    // Held for the engine call alone; the error text is built after the lock is released.
    std::lock_guard<std::mutex> lock(lib.mu());
    code = GoScanSDKInit(lib.table(), plugins.c_str(), lib.client_id().c_str());
  }
  if (code != 0) return base::Errorf("sdk init failed (%s)", ShimErrorString(code).c_str());
  return {};
}

base::Error Sdk::Reload(const std::string& plugins) {
  std::shared_ptr<LoadedLib> lib;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lib = lib_;
  }
  if (!lib) return base::ErrClosed();
  // Switches are serialised by the library lock; the folder in force changes
  // only once the engine accepted the new one.
  TAVRO_RETURN_IF_ERROR(Init(*lib, plugins, logger_));
  std::lock_guard<std::mutex> lock(mu_);
  config_.plugins = plugins;
  return {};
}

void Sdk::Close() {
  std::shared_ptr<LoadedLib> lib;
  // Since `lib` is declared before the lock, it is destroyed after the unlock, and a resulting
  // unload does not run under mu_. A repeated call, such as the destructor's, moves an empty
  // pointer and does nothing.
  std::lock_guard<std::mutex> lock(mu_);
  lib = std::move(lib_);
}

SdkConfig Sdk::Config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

base::Result<std::shared_ptr<Scanner>> Sdk::NewScanner(ScanProfile profile) {
  std::shared_ptr<LoadedLib> lib;
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lib = lib_;
    // Read once at creation: the scanner is built with this value.
    timeout = config_.scan_timeout;
  }
  if (!lib) return base::ErrClosed();
  QXScanner* impl = GoScannerNew(lib->table());
  if (impl == nullptr) return base::Error::New("scanner create failed");
  const uint32_t id = NextScannerId();
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(lib->mu());
    // The id itself travels as the pointer value, so it must be cast back and never dereferenced.
    code = GoScannerInit(impl, ProfileNumber(profile), reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    // Freed under the same lock as the initialisation, because destroying an instance is a
    // library-wide call too.
    if (code != 0) GoScannerFree(impl);
  }
  if (code != 0) return base::Errorf("scanner init failed (%s)", ShimErrorString(code).c_str());
  log::Logger slog = base_logger_.With({{"comp", "scanner"}, {"id", id}});
  // The scanner takes over the library reference, so the library stays loaded while the scanner
  // lives, whatever happens to the Sdk.
  auto s = std::make_shared<Scanner>(id, profile, timeout, std::move(lib), impl, slog);
  RegisterScanner(s);
  slog.Debug("created", {{"profile", ProfileNumber(profile)}});
  return s;
}

}  // namespace tavro::scan
