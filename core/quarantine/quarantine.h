// One open quarantine store, its entries and the store's error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/time.h"
#include "core/log/logger.h"
#include "core/quarantine/quar_lib.h"

namespace tavro::quarantine {

// The agent's view of one stored file.
struct Entry {
  std::string Id;
  std::string Path;  // where the file was quarantined from
  std::string ThreatName;
  int32_t ScanStatus = 0;
  base::Time Timestamp;  // whole seconds
  int64_t FileSize = 0;
  std::string MetaJson;  // the metadata set when the file was added
};

struct PrunedItem {
  std::string Id;
  bool Outcome = false;  // the entry was deleted
  bool operator==(const PrunedItem&) const = default;
};

// Visitor of Walk; an error stops the walk.
using EntryCallback = std::function<base::Error(const Entry&)>;

// The kind of a file as the metadata records it; an error or an empty
// extension means the kind is unknown.
struct FileKind {
  std::string ext;
  std::string type;
};
using FileKindFn = std::function<base::Result<FileKind>(int fd)>;

// The error value of a store status: one value per listed code for the
// process, "error <code>" otherwise.
base::Error FmtError(int32_t code);

// The library as loaded: the entry points and the "quarsdk" logger. The
// record is dropped on Unload; calls afterwards get the bridge's null status.
struct Sdk {
  std::unique_ptr<QuarLib> lib;
  log::Logger logger;
};

class Quarantine {
 public:
  // `max_file_size` is the store's file size limit, for the error texts.
  Quarantine(std::shared_ptr<Sdk> sdk, QUAR_HANDLE handle, FileKindFn file_kind, base::Clock* clock,
             int64_t max_file_size = 0);
  ~Quarantine();
  Quarantine(const Quarantine&) = delete;
  Quarantine& operator=(const Quarantine&) = delete;

  // Moves `path` into the store with its threat name and metadata JSON. A
  // file above the size limit gives "maximum storage exceeded: ..." with
  // its size and the limit (Is FmtError(20)).
  base::Result<std::string> Add(const std::string& path, const std::string& threat);
  base::Error Walk(const EntryCallback& cb);
  base::Result<Entry> Get(const std::string& id);
  base::Error Restore(const std::string& id, const std::string& destination);
  base::Error Copy(const std::string& id, const std::string& destination);
  base::Error Remove(const std::string& id);
  // Deletes the entries stored strictly before now - max_age. The items
  // gathered before a failing enumeration come back with its error.
  base::Error Prune(std::chrono::nanoseconds max_age, std::vector<PrunedItem>* items);
  // Closes the store handle; later calls fail with the bridge's status.
  void Close();

  // The metadata JSON of the file at `path`: {"ext":..,"type":..} or {}.
  static std::string Metadata(const std::string& path, const FileKindFn& file_kind);

 private:
  base::Error RestoreFlags(const std::string& id, const std::string& destination, int32_t flags);
  QuarLib* lib() const { return sdk_->lib.get(); }

  std::shared_ptr<Sdk> sdk_;
  QUAR_HANDLE handle_;
  FileKindFn file_kind_;
  base::Clock* clock_;
  int64_t max_file_size_;
  log::Logger logger_;
};

}  // namespace tavro::quarantine
