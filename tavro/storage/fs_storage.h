// The file-system record store: one folder per area inside the location,
// one file per record.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/log/logger.h"
#include "tavro/storage/storage.h"

namespace tavro::storage {

class FsStorage : public Storage {
 public:
  void Close() override;
  base::Error Delete(StoreType area, std::string_view key) override;
  base::Result<bool> GetRaw(StoreType area, std::string_view key, ByteSink sink) override;
  // Maps the record's file.
  base::Result<std::shared_ptr<const RawView>> ViewRaw(StoreType area, std::string_view key) override;
  base::Result<bool> GetJson(StoreType area, std::string_view key, const JsonDecoder& decode) override;
  base::Error List(StoreType area, const ListCallback& callback) override;
  base::Error SaveRaw(StoreType area, std::string_view key, std::string_view bytes) override;
  base::Error SaveJson(StoreType area, std::string_view key, const JsonEncoder& encode) override;

  const std::string& location() const { return location_; }

  // Runs between writing a record's temporary file and renaming it into
  // place; a returned error abandons the save. For crash tests.
  void SetBeforeRenameHookForTesting(std::function<base::Error()> hook) { before_rename_ = std::move(hook); }

 private:
  friend base::Result<std::unique_ptr<FsStorage>> NewFsStorage(const std::string&, log::Logger);
  FsStorage(std::string location, log::Logger logger);
  base::Result<std::string> RecordPath(StoreType area, std::string_view key, const char* ext) const;
  base::Error WriteAtomically(StoreType area, const std::string& path, std::string_view data);

  std::string location_;
  log::Logger logger_;
  std::function<base::Error()> before_rename_;
};

// Opens (creating when missing) the store at `location` and its area
// folders. Fails with "location must be a directory" for a file and with
// "invalid permissions (<error>)" when the folder cannot be written.
base::Result<std::unique_ptr<FsStorage>> NewFsStorage(const std::string& location, log::Logger logger);

}  // namespace tavro::storage
