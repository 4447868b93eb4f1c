// Clean-file caches: files that a scan found clean, remembered so that later
// scans skip them without calling the engine.
//
// A file is recognised in two independent ways, each kept in an inverse
// Bloom filter of fixed capacity (memory stays bounded, an old key may be
// forgotten, a file is never taken for another):
//   - its file information: path, size, modification and change times, device
//     and inode. The change time (ctime) cannot be set from user space, so
//     rewriting a file and putting its old modification time back still
//     changes the key;
//   - its content, for files of at most 12288 bytes only: the whole file and
//     its size. Larger files are recognised by their file information alone;
//     a sample of them would let a change outside the sample pass as clean.
//
// Lookups and inserts take no lock: hashers and read buffers come from a
// pool of the cache, the filters take concurrent tests and adds, and Reset
// swaps both filters at once.
//
//   CleanFileCache cache(CleanCacheType::kRealTime, 0);
//   auto found = cache.Get(path, st);           // before the scan
//   if (found.hit) return;                      // skip the file
//   ... scan ...
//   if (found.token) cache.Insert(path, *found.token, FileScanOutcome::kClean);
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "tavro/services/cache/clean_cache_record.h"
#include "tavro/services/cache/inverse_bloom_filter.h"

namespace tavro::storage {
class Storage;
}  // namespace tavro::storage

namespace tavro::services {

// The 32-byte key of the cache's hash, a build setting: a key computed by
// one build matches a stored key only when both used the same bytes.
const std::array<uint8_t, 32>& CleanCacheHashKey();

// 12288 zero bytes, copied over the cache's reused read buffer before the
// first bytes of a file are read into it.
inline constexpr size_t kCleanCacheBlockSize = 0x3000;
std::span<const uint8_t> CleanCacheZeroBlock();

// Clean-file cache hits during scans; published as the debug variable
// "ScanCleanCacheHits" by PublishCleanCacheVars.
std::atomic<int64_t>& CleanCacheHits();
void PublishCleanCacheVars();

// Which scans a cache serves; it decides which files get a content key and
// the names of its saved records.
enum class CleanCacheType : int32_t {
  // Real-time protection, and on-demand scans without archive and e-mail
  // scanning: every readable non-empty file gets a content key. Records
  // "fcc-info", "fcc-hash".
  kRealTime = 0,
  // On-demand scans with both: only files of a known kind. Records
  // "fcc-info-ds", "fcc-hash-ds".
  kOnDemand = 1,
  // One on-demand scan with exactly one of the two (never saved by its
  // owner). Records "fcc-info-cs", "fcc-hash-cs".
  kOneScan = 2,
};
// Any other value gets content keys as kOnDemand and records as kRealTime.

// What identifies one state of a file: any write changes the change time.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
  static FileIdentity Of(const struct stat& st);
};

using CacheKey = FilterKey;

// What a miss hands back, to be given to Insert once the file's scan ended.
struct CleanCacheToken {
  CacheKey info{};
  std::optional<CacheKey> content;
  // The file as it was looked up; Insert refuses a file that has changed.
  FileIdentity identity;
  // Wall-clock time of the lookup.
  int64_t looked_up_ns = 0;
};

struct CleanCacheLookup {
  bool hit = false;
  // Present on a miss of a regular file.
  std::optional<CleanCacheToken> token;
  // Asked for with `keep_open`: on a miss whose content was read, the
  // descriptor it was read from (offset 0, the file of the token's
  // identity). The scan that follows reads the same file through it, so
  // the bytes hashed are the bytes judged and the file is opened once.
  base::UniqueFd file;
};

// How the scan of one file ended, as the scan visitor saw it.
enum class FileScanOutcome {
  kClean,       // finished; no object reported a threat or a failure
  kFailed,      // an object reported Failed: time-out, engine error,
                // unreadable or password-protected content
  kThreat,      // an object carried a threat
  kUnfinished,  // the scan was cancelled or did not reach the end
};

enum class CacheInsertResult {
  kInserted,
  kNotClean,   // the outcome was not kClean
  kTooRecent,  // modified or changed less than kSettleTime before the lookup
  kChanged,    // the file is no longer what was looked up (or is gone)
};

// The folder of the files that one scan looks up one after another, held
// open so that each lookup opens its file by name there instead of
// resolving the whole path again. Belongs to one thread.
class CleanCacheFolder {
 public:
  // A descriptor of the folder holding `path`, and the file's name in it;
  // -1 when there is none (the path is then opened whole).
  int At(const std::string& path, std::string_view* name);

 private:
  std::string dir_;
  base::UniqueFd fd_;
};

class CleanFileCache {
 public:
  static constexpr uint64_t kDefaultCapacity = 2'000'000;
  // A file written this recently may still be changing; its clean verdict
  // is not kept.
  static constexpr std::chrono::seconds kSettleTime{2};

  // Capacity 0 means kDefaultCapacity. Slot memory is reserved, not used:
  // an empty cache costs next to nothing whatever its capacity.
  CleanFileCache(CleanCacheType kind, uint64_t capacity, base::Clock& clock = base::Clock::System());
  ~CleanFileCache();
  CleanFileCache(const CleanFileCache&) = delete;
  CleanFileCache& operator=(const CleanFileCache&) = delete;

  // Before a scan. `info` is the file's lstat as the walk saw it. A folder,
  // or anything but a regular file, misses without a token (the file is
  // opened only when it is regular, without following a link and without
  // blocking). An empty file hits without being read. A settled file found by
  // its content is learned under its information as well. With `keep_open`
  // a miss hands out the descriptor its content was read from. With
  // `folder` the file is opened by name in the folder it holds.
  CleanCacheLookup Get(const std::string& path, const struct stat& info, bool keep_open = false,
                       CleanCacheFolder* folder = nullptr) const;

  // After the scan of a file that missed. Learns the token's keys only when
  // the outcome is kClean, the file was last modified and changed at least
  // kSettleTime before the lookup, and the path still names the file that
  // was looked up (same device, inode, size and times).
  CacheInsertResult Insert(const std::string& path, const CleanCacheToken& token, FileScanOutcome outcome);
  // The same, asking `file` instead of the path: the descriptor the lookup
  // read (CleanCacheLookup::file), held through the scan. A write to the
  // file, its removal and another file renamed over it each move its change
  // time or take its last link, which the descriptor shows without a lookup
  // of the path; what is learned is what was read and judged.
  CacheInsertResult Insert(const std::string& path, const CleanCacheToken& token, FileScanOutcome outcome,
                           int file);

  // Get and a clean Insert at once, for a file known to be clean; a folder
  // is ignored (kNotClean).
  CacheInsertResult Set(const std::string& path, const struct stat& info);

  // The capacity of each filter.
  uint64_t Size() const { return capacity_; }
  CleanCacheType kind() const { return kind_; }
  // Keys held by the information and the content filter.
  uint64_t InfoCount() const;
  uint64_t ContentCount() const;

  // Both filters replaced by empty ones; the versions stay. Lookups running
  // at that moment finish on the old filters.
  void Reset();
  // The definitions and engine that the cache's results belong to. A cache
  // whose results were found (or loaded) under other versions is emptied
  // first. Called with the engine's versions whenever it loads definitions.
  void BindVersions(const CacheVersions& versions);
  CacheVersions Versions() const;

  // Saves both filters to the record store (area svccfg, the kind's record
  // names), each with the versions; an empty filter's record is removed, so
  // no stale record outlives it. Both are attempted; the first error is
  // returned.
  base::Error WriteTo(storage::Storage& store) const;
  // Loads both filters. A missing record leaves its filter empty; a record
  // that cannot be read or decoded, or was made with another hash key or
  // for another kind, also leaves it empty and gives an error (the caller
  // warns and goes on). When the two records carry different versions, the
  // content filter is dropped. Both are attempted; the first error is
  // returned.
  base::Error ReadFrom(storage::Storage& store);

  // The record names of a kind: {"fcc-info"+suffix, "fcc-hash"+suffix}.
  static std::array<std::string, 2> StorageKeys(CleanCacheType kind);
  // Names the hash key in saved records, so records of another key are
  // recognised as such instead of holding keys that never match.
  static uint64_t HashKeyId();

 private:
  struct Filters;
  class ScratchPool;
  struct Scratch;

  static bool Settled(const CleanCacheToken& token);
  CacheKey InfoKey(Scratch& s, const std::string& path, const FileIdentity& id) const;
  // The content key of the file open at `fd`; the bytes are hashed as read,
  // the caller checks that nothing wrote them meanwhile where it matters.
  std::optional<CacheKey> ContentKey(Scratch& s, int fd, const FileIdentity& id) const;
  // The file at `path` opened for its content, when it is still the regular
  // file of `id`; invalid otherwise.
  static base::UniqueFd OpenForContent(const std::string& path, const FileIdentity& id, CleanCacheFolder* folder);
  static bool Unchanged(int fd, const FileIdentity& id);
  std::shared_ptr<Filters> Current() const;
  void Swap(std::shared_ptr<Filters> next);

  const CleanCacheType kind_;
  const uint64_t capacity_;
  base::Clock& clock_;
  std::unique_ptr<ScratchPool> pool_;
  // The current filters. The mutex is held only to copy or replace the
  // pointer, never across a lookup: libstdc++ 12's atomic<shared_ptr> is a
  // spin lock of its own that the thread checker cannot see through.
  mutable std::mutex filters_mu_;
  std::shared_ptr<Filters> filters_;
};

}  // namespace tavro::services
