// One updater of the definitions-updater library, made for one sync, and
// the process-wide registry through which the library's callbacks reach it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/update/updater_lib.h"

namespace tavro::update {

// Called for every progress call of the library during an update: the code
// and its text (see Updater::Callback); the answer goes back to the library.
using ProgressCallback = std::function<int32_t(int32_t code, const std::string& text)>;

// The error value of a library result: one value per listed code for the
// process, "update error <code>" otherwise.
base::Error FmtError(int32_t code);

class Updater {
 public:
  // What the updater is set up with.
  struct Setup {
    std::string remote;
    std::string location;  // target folder
    std::string extra;     // folder of the definitions in use
    std::string trusted_key;
    std::string proxy;
    std::string proxy_auth;
  };

  // Creates the library's updater, sets its options and registers it.
  // `lib_logger` is the library's logger; `logger` becomes, with "comp" =
  // "update" and "id", the updater's own.
  static base::Result<std::shared_ptr<Updater>> New(UpdaterLib* table, const Setup& setup,
                                                    const log::Logger& lib_logger,
                                                    const log::Logger& logger);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // QXUpdSdkPerformUpdate with `cbk` in force while it runs.
  base::Error Update(ProgressCallback cbk);
  // QXUpdSdkPerformInstall; no callback is in force.
  base::Error Install();
  // Unregisters and destroys the library's updater; a second call does nothing.
  void Close();
  // Ends an update in progress from any thread: the library's updater is
  // destroyed, which stops its transfer, and that Update returns the
  // library's "service stopped" error; later Update and Install calls fail
  // with it without reaching the library.
  void Cancel();

  int32_t id() const { return id_; }
  const log::Logger& logger() const { return logger_; }

  // Entry of the library's calls: the text handed on is the path for code
  // 40, the integer in decimal for 50, 60, 70, 90 and 91, "" otherwise.
  int32_t Callback(int32_t code, void* data);

  // The registered updater of `id`, or nullptr.
  static std::shared_ptr<Updater> Find(int32_t id);

 private:
  Updater() = default;

  // Guards table_, handle_ and cancelled_: Cancel may come from another
  // thread while Update runs.
  std::mutex handle_mu_;
  UpdaterLib* table_ = nullptr;
  QXUPD_HANDLE handle_ = nullptr;
  bool cancelled_ = false;
  int32_t id_ = 0;
  log::Logger logger_;
  std::mutex mu_;
  std::shared_ptr<const ProgressCallback> cbk_;  // guarded by mu_
};

}  // namespace tavro::update
