// quarantine::Service: the agent's front over the quarantine-store library.
// It opens one store on the configured folder and moves files into it,
// lists, reads, restores, copies, removes and prunes its entries.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "core/quarantine/config.h"
#include "core/quarantine/quar_lib.h"
#include "core/quarantine/quarantine.h"

namespace tavro::quarantine {

// Library file opened when the configuration names none.
inline constexpr const char* kDefaultLibrary = "libqxquar.dylib";

// The kind of a file as the platform layer tells it from its first bytes.
FileKindFn PlatformFileKind();

struct ServiceOptions {
  // Kind of a quarantined file for its metadata; empty: PlatformFileKind.
  FileKindFn file_kind;
  // Clock of Prune; nullptr: the system clock.
  base::Clock* clock = nullptr;
  // The scanner's maximum file size (services.scan.max_file_size), which
  // the store's file size limit follows unless the configuration sets one.
  int64_t scanner_max_file_size = 0;
  // Opens the library; empty: GoQuarSDKLoad. Tests load fakes through it.
  std::function<std::unique_ptr<QuarLib>(const std::string& path)> load;
};

class Service {
 public:
  // Creates the store folder (0700) when missing, loads the library and
  // opens the store with its file size limit (MaxFileSize). An existing
  // folder that others may enter or that another user owns is logged as a
  // warning; the store takes it back.
  static base::Result<std::unique_ptr<Service>> New(const Config& config, log::Logger logger,
                                                    ServiceOptions options = {});
  virtual ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Closes the store and unloads the library; later calls fail with the
  // bridge's status ("error 10").
  virtual void Close();
  // Moves the file into the store; the new entry's id.
  virtual base::Result<std::string> Quarantine(const std::string& path, const std::string& threat);
  virtual base::Error Walk(const EntryCallback& cb);
  virtual base::Result<Entry> Get(const std::string& id);
  // Puts the file back at `destination` and deletes the entry.
  virtual base::Error Restore(const std::string& id, const std::string& destination);
  // Copies the file out to `destination`, keeping the entry.
  virtual base::Error Copy(const std::string& id, const std::string& destination);
  virtual base::Error Remove(const std::string& id);
  virtual base::Error Prune(std::chrono::nanoseconds max_age, std::vector<PrunedItem>* items);

  const std::string& Folder() const { return folder_; }

 protected:
  Service() = default;

 private:
  std::shared_ptr<Sdk> sdk_;
  std::unique_ptr<quarantine::Quarantine> current_;
  log::Logger logger_;
  std::string folder_;
};

}  // namespace tavro::quarantine
