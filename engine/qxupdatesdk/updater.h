// One definitions updater: options, download into a staging folder inside
// the target folder, verification, and installation.
//
// Target folder layout while an update is prepared:
//   <target>/.staging/<path>        downloaded and verified files
// and after QXUpdSdkPerformInstall:
//   <target>/<path>                 every file of the manifest
//   <target>/Plugins/update.txt     "Version: <version>" and "Update time GMT: <seconds>"
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "engine/include/qxupdatesdk.h"
#include "engine/qxupdatesdk/manifest.h"
#include "engine/qxupdatesdk/source.h"

namespace tavro::qxupdatesdk {

// Tries per download before giving up, whatever the callback answers.
inline constexpr int kMaxAttempts = 5;

class Updater {
 public:
  int32_t SetOption(int32_t option, intptr_t value);
  int32_t PerformUpdate();
  int32_t PerformInstall();
  // Makes a running PerformUpdate end soon with QXUPD_E_SERVICE_STOPPED;
  // safe from any thread while the updater's lock is held by that call.
  void Cancel() { cancelled_.store(true, std::memory_order_relaxed); }

 private:
  // Limits of one fetch of at most `max_body` bytes within the sync ending at `sync_deadline`.
  FetchLimits Limits(std::chrono::steady_clock::time_point sync_deadline, uint64_t max_body) const;
  // Whether another try may be made before `sync_deadline`.
  bool TimeLeft(std::chrono::steady_clock::time_point sync_deadline) const;
  int32_t Call(int32_t code, void* data);
  int32_t CallInt(int32_t code, int32_t value);
  // Fetches `path` into memory (at most `limit` bytes), asking about retries.
  int32_t FetchSmall(Source& src, const std::string& path, size_t limit,
                     std::chrono::steady_clock::time_point sync_deadline, std::string* out);
  int32_t Download(Source& src, const ManifestFile& file, const std::string& dest,
                   std::chrono::steady_clock::time_point sync_deadline);
  std::optional<std::string> CurrentVersion() const;

  std::mutex mu_;
  QXUpdSdkCallback callback_ = nullptr;
  void* ctx_ = nullptr;
  std::string server_;
  std::string target_;
  std::string current_;
  std::string trusted_key_;      // file of option 698
  std::string trusted_key_pem_;  // text of option 696
  std::optional<Proxy> proxy_;
  std::string proxy_auth_;
  std::optional<Manifest> prepared_;
  std::chrono::seconds download_timeout_{600};
  std::chrono::seconds sync_timeout_{1800};
  int64_t low_speed_bytes_ = 1024;
  std::chrono::seconds low_speed_time_{60};
  size_t max_header_bytes_ = 64 * 1024;
  std::atomic<bool> cancelled_{false};
};

// Reads the "Version: " line of an update.txt text; nullopt when absent.
std::optional<std::string> VersionOfUpdateTxt(std::string_view text);

}  // namespace tavro::qxupdatesdk
