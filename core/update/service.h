// update::Service: loads the definitions-updater library once and runs one
// short-lived updater per definitions sync into a target folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/update/config.h"
#include "core/update/updater.h"
#include "core/update/updater_lib.h"

namespace tavro::update {

// Library file opened when the configuration names none.
inline constexpr const char* kDefaultLibrary = "libqxupdatesdk.dylib";

// The Ed25519 public key (PEM text) that the built-in configuration trusts
// for definitions downloads, compiled in: the public half of the key the
// build signs its definitions source with, unless the build names another
// key file (TAVRO_DEFS_TRUSTED_KEY). A configured trusted_key is either such
// PEM text or the path of a PEM file.
std::string DefaultTrustedKey();

struct ServiceOptions {
  // Opens the library; empty: GoUpdateSDKLoad. Tests load fakes through it.
  std::function<std::unique_ptr<UpdaterLib>(const std::string& path)> load;
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> New(const Config& config, log::Logger logger,
                                                    ServiceOptions options = {});
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Removes `location`, downloads into it and, when the library asked for
  // it (code 90), installs there. True when something was installed.
  virtual base::Result<bool> Sync(const std::string& location, const std::string& extra,
                                  ProgressCallback cbk);
  // Removes the folder and everything below it; a missing folder is no
  // error, a file is "location must be a directory" and stays.
  virtual base::Error DiscardDb(const std::string& location);
  // The proxy of every updater made from now on. Always succeeds.
  virtual base::Error SetProxy(const std::string& server, const std::string& auth);
  // Ends every sync in progress: its download stops and its Sync returns
  // the library's "service stopped" error. Later syncs run as usual.
  virtual void CancelSyncs();
  // Unloads the library (once); every Sync must have returned.
  virtual void Close();

 protected:
  Service() = default;

 private:
  std::unique_ptr<UpdaterLib> table_;
  log::Logger lib_logger_;  // "comp" = "updsdk"
  log::Logger logger_;
  std::string remote_;
  std::string trusted_key_;
  std::mutex mu_;
  std::string proxy_;       // guarded by mu_
  std::string proxy_auth_;  // guarded by mu_
  std::set<Updater*> running_;  // guarded by mu_: the updaters of the syncs in progress
  bool cancelled_ = false;      // guarded by mu_: CancelSyncs was called; no sync starts
};

}  // namespace tavro::update
