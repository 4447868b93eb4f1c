// One loaded and initialised scanner library with its configuration, the
// creation of engine instances, and the process-wide registry that maps a
// scanner id (the engine's callback context) to its scanner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/scan/bridge.h"
#include "core/scan/config.h"

namespace tavro::scan {

class Scanner;

inline constexpr const char* kDefaultScanLib = "libqxscan.dylib";
inline constexpr std::chrono::seconds kDefaultScanTimeout{30};

// The loaded table. Shared by the sdk and every instance made from it, so
// the library is unloaded only after the last instance is gone: an instance
// abandoned inside an engine call keeps it loaded for good.
class LoadedLib {
 public:
  LoadedLib(QXScanLib* table, std::string client_id)
      : table_(table), client_id_(std::move(client_id)) {}
  ~LoadedLib() { GoScanSDKUnload(table_); }
  LoadedLib(const LoadedLib&) = delete;
  LoadedLib& operator=(const LoadedLib&) = delete;

  QXScanLib* table() const { return table_; }
  // Owned here because the initialisation record keeps pointing at it.
  const std::string& client_id() const { return client_id_; }
  // Serialises the library-wide calls (initialisation, instance creation
  // and destruction) with each other.
  std::mutex& mu() { return mu_; }

 private:
  QXScanLib* table_;
  std::string client_id_;
  std::mutex mu_;
};

class Sdk {
 public:
  // Loads the library of `config.lib` (or takes `lib`, a fake in tests) and
  // initialises it on `config.plugins`. `logger` is the service's; the sdk
  // logs with "comp" = "scansdk" and its instances with "comp" = "scanner".
  static base::Result<std::shared_ptr<Sdk>> New(const SdkConfig& config, log::Logger logger,
                                                std::unique_ptr<ScanLib> lib = nullptr);
  ~Sdk();

  // Re-initialises the loaded library on another definitions folder. On
  // failure the folder in force stays.
  base::Error Reload(const std::string& plugins);
  // Forgets the library; it is unloaded once no instance uses it.
  void Close();

  base::Result<std::shared_ptr<Scanner>> NewScanner(ScanProfile profile);

  // The configuration in force, defaults applied.
  SdkConfig Config() const;
  const log::Logger& logger() const { return logger_; }

 private:
  Sdk(std::shared_ptr<LoadedLib> lib, SdkConfig config, log::Logger base)
      : lib_(std::move(lib)),
        config_(std::move(config)),
        base_logger_(base),
        logger_(base.With("comp", "scansdk")) {}
  static base::Error Init(LoadedLib& lib, const std::string& plugins, const log::Logger& logger);

  mutable std::mutex mu_;  // guards lib_ and config_
  std::shared_ptr<LoadedLib> lib_;
  SdkConfig config_;
  log::Logger base_logger_;
  log::Logger logger_;
};

// Scanner registry (process-wide, concurrent).
void RegisterScanner(const std::shared_ptr<Scanner>& s);
std::shared_ptr<Scanner> LookupScanner(uint32_t id);
void UnregisterScanner(uint32_t id);
// Number of registered scanners (for tests and diagnostics).
size_t RegisteredScanners();
// The next scanner id: 1, 2, ...; never 0, never reused.
uint32_t NextScannerId();

}  // namespace tavro::scan
