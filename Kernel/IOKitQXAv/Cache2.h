// The verdict cache: per file (file id, file-system id) the last clean or
// infected verdict, so that a repeated access is answered in the kernel.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kernel/IOKitQXAv/IOKitHelpers.h"
#include "Kernel/IOKitQXAv/Settings.h"

namespace com_Quovane_iokit_av_cache {

class MountCache {
 public:
  static constexpr uint32_t kBuckets = 256;
  static constexpr int32_t kMaxEntries = 32768;
  static constexpr uint32_t kFlagInfected = 1;
  static constexpr uint32_t kFlagStale = 2;
  static constexpr uint32_t kFlagXattrKind = 4;
  // Set, under the lock held exclusive, when the entry leaves its chain for
  // good; a reader that pinned it then treats it as absent.
  static constexpr uint32_t kFlagRemoved = 8;
  static constexpr uint32_t kEmptied = 1;

  struct Cache2Container {
    uint64_t file_id;
    uint32_t fs_id;
    uint32_t key1, key2;
    Cache2Container* next;
    uint32_t flags;
    int32_t scan_time;
    std::atomic<int32_t> refs;
  };

  MountCache() = default;
  ~MountCache() { DestroyMount(); }
  MountCache(const MountCache&) = delete;
  MountCache& operator=(const MountCache&) = delete;

  bool Init();  // the lock, then Init_Cpp
  bool Init_Cpp();
  void DestroyMount();

  // 0, 0x20 (clean) or 0x40 (infected).
  uint32_t Find(const VnodeWatcherDataInternal& record);
  bool Add(const VnodeWatcherDataInternal& record, bool infected);
  void RemoveAll();
  // Drops the entries of the record's file (both kinds): its content changed
  // by a writer that is not asked about.
  void Invalidate(const VnodeWatcherDataInternal& record);

  // After a flush or at the next open: fill again.
  void Reopen();
  int32_t Count() const { return count_.load(); }
  bool Emptied() const { return (flags_.load() & kEmptied) != 0; }

 private:
  friend class MountCacheTestPeer;

  struct Key {
    uint64_t file_id;
    uint32_t fs_id, key1, key2;
    uint32_t kind;  // 0 or kFlagXattrKind
  };
  static Key KeyOf(const VnodeWatcherDataInternal& r);
  static Key KeyOfEntry(const Cache2Container* e);
  static bool Matches(const Cache2Container* e, const Key& k);
  Cache2Container** BucketOf(uint64_t file_id) { return &buckets_[file_id & mask_]; }
  void Unlink(Cache2Container* e);
  static void DropRef(Cache2Container* e);
  // Under the lock held exclusive.
  void RemoveLocked(Cache2Container* e);
  static bool UnpinLocked(Cache2Container* e);

  com_Quovane_settings::QXRWLock lock_;
  uint32_t mask_ = 0;
  Cache2Container** buckets_ = nullptr;
  std::atomic<uint32_t> flags_{0};
  std::atomic<int32_t> count_{0};
};

}  // namespace com_Quovane_iokit_av_cache
