#include "core/scan/sdk.h"

#include <atomic>
#include <shared_mutex>
#include <unordered_map>

#include "core/scan/results.h"
#include "core/scan/scanner.h"

namespace tavro::scan {
namespace {

struct Registry {
  std::shared_mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Scanner>> map;
};

Registry& Scanners() {
  // Never destroyed: an abandoned engine call may call back during exit.
  static Registry* r = new Registry();
  return *r;
}

std::atomic<uint32_t>& ScannerIdx() {
  static std::atomic<uint32_t> idx{0};
  return idx;
}

}  // namespace

void RegisterScanner(const std::shared_ptr<Scanner>& s) {
  auto& r = Scanners();
  std::unique_lock lock(r.mu);
  r.map[s->Id()] = s;
}

std::shared_ptr<Scanner> LookupScanner(uint32_t id) {
  auto& r = Scanners();
  std::shared_lock lock(r.mu);
  auto it = r.map.find(id);
  return it == r.map.end() ? nullptr : it->second;
}

void UnregisterScanner(uint32_t id) {
  std::shared_ptr<Scanner> gone;  // released outside the lock
  auto& r = Scanners();
  std::unique_lock lock(r.mu);
  auto it = r.map.find(id);
  if (it == r.map.end()) return;
  gone = std::move(it->second);
  r.map.erase(it);
}

size_t RegisteredScanners() {
  auto& r = Scanners();
  std::shared_lock lock(r.mu);
  return r.map.size();
}

uint32_t NextScannerId() {
  uint32_t id = ScannerIdx().fetch_add(1) + 1;
  if (id == 0) id = ScannerIdx().fetch_add(1) + 1;  // after 2^32 ids
  return id;
}

uint32_t HandleInitCallback(uint32_t id, uint32_t code, uint32_t param, void* data) {
  auto s = LookupScanner(id);
  if (!s) return 1;
  return s->InitCallback(code, data);
}

void HandleProgressCallback(uint32_t id, const ScanCbkParams* params, int32_t* action) {
  auto s = LookupScanner(id);
  if (!s) return;
  s->ProgressCallback(params, action);
}

base::Result<std::shared_ptr<Sdk>> Sdk::New(const SdkConfig& in, log::Logger base) {
  log::Logger logger = base.With("comp", "scansdk");
  SdkConfig config = in;
  if (config.lib.empty()) config.lib = kDefaultScanLib;
  if (config.scan_timeout.count() == 0) config.scan_timeout = kDefaultScanTimeout;
  if (config.client_id.empty() || config.plugins.empty()) {
    return base::Error::New("required arguments missing");
  }
  logger.Debug("loading scan library", {{"path", config.lib}});
  QXScanLib* table = GoScanSDKLoad(config.lib.c_str());
  if (table == nullptr) {
    logger.Error("failed to load scan lib", {{"path", config.lib}});
    return base::Error::New("failed to load scan library");
  }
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
  std::lock_guard<std::mutex> lock(mu_);
  lib = std::move(lib_);
}

SdkConfig Sdk::Config() const {
  std::lock_guard<std::mutex> lock(mu_);
  return config_;
}

base::Result<std::shared_ptr<Scanner>> Sdk::NewScanner(int profile) {
  std::shared_ptr<LoadedLib> lib;
  std::chrono::nanoseconds timeout;
  {
    std::lock_guard<std::mutex> lock(mu_);
    lib = lib_;
    timeout = config_.scan_timeout;
  }
  if (!lib) return base::ErrClosed();
  QXScanner* impl = GoScannerNew(lib->table());
  if (impl == nullptr) return base::Error::New("scanner create failed");
  const uint32_t id = NextScannerId();
  int32_t code;
  {
    std::lock_guard<std::mutex> lock(lib->mu());
    code = GoScannerInit(impl, profile, reinterpret_cast<void*>(static_cast<uintptr_t>(id)));
    if (code != 0) GoScannerFree(impl);
  }
  if (code != 0) return base::Errorf("scanner init failed (%s)", ShimErrorString(code).c_str());
  log::Logger slog = base_logger_.With({{"comp", "scanner"}, {"id", id}});
  auto s = std::make_shared<Scanner>(id, profile, timeout, std::move(lib), impl, slog);
  RegisterScanner(s);
  slog.Debug("created", {{"profile", profile}});
  return s;
}

}  // namespace tavro::scan
