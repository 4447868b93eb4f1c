// The quarantine store behind the C entry points of libqxquar.
//
// Folder layout (the folder is created 0700 when missing, and an existing
// one is brought to 0700 and to the process's user):
//   .qxkey         32-byte AES-256 key of the store, 0600, made once
//   <id>.dat       "QXQDATA1", 12-byte nonce, AES-256-GCM of the file, 16-byte tag
//                  (the entry id is the additional authenticated data)
//   <id>.meta      metadata (meta.h), replaced atomically (temp + rename)
// An entry exists while its .meta exists; deletion removes the .meta first.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/unique_fd.h"
#include "engine/include/qxquar.h"
#include "engine/qxquar/meta.h"

namespace tavro::qxquar {

// Store status for an errno value.
QUAR_STATUS StatusFromErrno(int err);

// Free space an add leaves on the store's file system: the smaller of 1 GiB
// and 5% of its size, for a file system of `total` bytes.
uint64_t FreeSpaceReserve(uint64_t total);

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  QUAR_STATUS SetFolder(const std::string& folder);
  // The largest file an add takes (option 2), decimal bytes; "0": no limit.
  QUAR_STATUS SetMaxFileSize(const std::string& value);

  QUAR_STATUS Add(const std::string& path, const std::string& threat, int32_t status,
                  uint32_t flags, QuarData** out);
  QUAR_STATUS Get(const std::string& id, QuarData** out);
  QUAR_STATUS SetExtra(const std::string& id, const uint8_t* data, size_t size);
  QUAR_STATUS Restore(const std::string& id, const std::string& destination, int32_t flags);
  // Ids of the entries present now, oldest first.
  QUAR_STATUS List(std::vector<std::string>* ids);
  // Frees a record made by Add, Get or an enumeration of this store.
  QUAR_STATUS Release(QuarData* data);

 private:
  struct Record;
  QUAR_STATUS ListLocked(std::vector<std::string>* ids);
  QUAR_STATUS LoadMeta(const std::string& id, EntryMeta* meta);
  QUAR_STATUS WriteMeta(const EntryMeta& meta);
  QUAR_STATUS RemoveEntry(const std::string& id);
  QUAR_STATUS CopyOut(const EntryMeta& meta, const std::string& destination);
  // QUAR_E_NOT_ENOUGH_SPACE when writing `bytes` more would leave less than
  // the reserve free on the store's file system.
  QUAR_STATUS CheckFreeSpace(uint64_t bytes) const;
  QuarData* MakeRecord(const EntryMeta& meta);
  bool Open() const { return folder_.valid(); }

  std::mutex mu_;
  // The store folder, held open: every entry is reached through it.
  base::UniqueFd folder_;
  std::array<uint8_t, 32> key_{};
  uint64_t max_file_size_ = 0;
  std::unordered_set<QuarData*> records_;
};

}  // namespace tavro::qxquar
