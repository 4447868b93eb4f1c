// The agent-side wrapper of libHastrel: loads the library, announces the
// EndpointSecurity provider's path, creates driver-backed sources and turns
// library statuses into errors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ap/hastrel_bridge.h"
#include "base/error.h"
#include "core/log/logger.h"

namespace tavro::ap {

class SdkNotificationSource;

// "libVarrowin.dylib" beside `lib` (cleaned; bare name for a bare `lib`).
std::string EpSecLibPath(const std::string& lib);

// Sets QXEPSEC_DYLIB_PATH to EpSecLibPath(lib) in this process's
// environment, once per process: the first call writes it, later calls
// leave the environment alone (other threads may be reading it by then).
// The agent calls this early, before it starts threads; Sdk::New calls it
// too. Returns the value now in force.
std::string AnnounceEpSecLib(const std::string& lib);

class Sdk {
 public:
  // Validates `threads` (0 to 20), announces libVarrowin and loads `lib`
  // ("libHastrel.dylib" when empty).
  static base::Result<std::unique_ptr<Sdk>> New(std::string lib, int64_t threads, log::Logger log);
  ~Sdk();
  Sdk(const Sdk&) = delete;
  Sdk& operator=(const Sdk&) = delete;

  // Unloads the library.
  void Close();
  // Initialises the driver connection and registers a new source
  // (root only).
  base::Result<std::shared_ptr<SdkNotificationSource>> NewSource();
  base::Error Reinit();
  base::Error InvalidateCache();
  base::Result<bool> ExcludePid(int64_t pid);
  base::Result<bool> RemoveExcludePid(int64_t pid);

  HastrelLib* lib() const { return lib_.get(); }
  int32_t threads() const { return threads_; }
  const log::Logger& log() const { return log_; }

 private:
  Sdk(std::unique_ptr<HastrelLib> lib, int32_t threads, log::Logger log)
      : lib_(std::move(lib)), threads_(threads), log_(std::move(log)) {}
  std::unique_ptr<HastrelLib> lib_;
  int32_t threads_;
  log::Logger log_;
};

const base::Error& ErrInvalidThreads();    // "invalid number of threads"
const base::Error& ErrLoadLibrary();       // "failed to load ap library"
const base::Error& ErrInsufficientPrivileges();  // "insufficient privileges"

namespace testing {
// Forgets the announcement so a test can observe the next one.
void ResetEpSecAnnouncement();
}  // namespace testing

}  // namespace tavro::ap
