// The saved form of one filter of a clean-file cache: a record of the
// record store holding a header, the filter's keys and a checksum.
//
//   offset  size  field
//   0       4     magic "TFCC"
//   4       4     format, 1
//   8       4     cache kind (signed)
//   12      4     filter role: 1 file information, 2 content
//   16      8     key id: names the hash key the keys were made with
//   24      8     capacity of the filter that was saved
//   32      8     n, the number of keys
//   40      4+a   definitions version: length a (at most 256), then its bytes
//   ..      4+b   engine version: length b (at most 256), then its bytes
//   ..      32n   the keys, in slot order
//   ..      8     checksum of every byte before it
//
// Numbers are little-endian. The slots are not saved: a key's slot follows
// from the key, so a reader puts each key back where it belongs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tavro/services/cache/inverse_bloom_filter.h"

namespace tavro::services {

// The definitions and engine a cache's results were found with: a clean
// verdict holds only for the definitions that gave it.
struct CacheVersions {
  std::string definitions;
  std::string engine;
  bool operator==(const CacheVersions&) const = default;
};

enum class CacheFilterRole : uint32_t { kInfo = 1, kContent = 2 };

struct CacheRecordHeader {
  int32_t kind = 0;
  CacheFilterRole role = CacheFilterRole::kInfo;
  uint64_t key_id = 0;
  uint64_t capacity = 0;
  CacheVersions versions;
  bool operator==(const CacheRecordHeader&) const = default;
};

inline constexpr size_t kMaxCacheVersionText = 256;

// Builds a record; keys are appended one by one, so a filter of millions
// of keys needs no second copy of them.
class CacheRecordWriter {
 public:
  // Version texts longer than kMaxCacheVersionText are cut.
  explicit CacheRecordWriter(const CacheRecordHeader& header);
  void Add(const FilterKey& key);
  uint64_t count() const { return count_; }
  // The finished record; the writer is spent.
  std::string Finish();

 private:
  std::string out_;
  size_t count_at_ = 0;
  uint64_t count_ = 0;
};

struct CacheRecord {
  CacheRecordHeader header;
  uint64_t count = 0;
  // count * 32 bytes inside the decoded input.
  std::string_view keys;
  FilterKey Key(uint64_t i) const;
};

// Checks the whole record, checksum included, before returning it; `bytes`
// must outlive the result. Errors start with "corrupt clean-file cache
// record: ".
base::Result<CacheRecord> DecodeCacheRecord(std::string_view bytes);

// The checksum of a record's leading bytes, as the last 8 bytes hold it.
uint64_t CacheRecordChecksum(std::string_view bytes);

}  // namespace tavro::services
