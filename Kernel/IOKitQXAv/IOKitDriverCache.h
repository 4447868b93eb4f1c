// The in-flight request table: every request that waits for a verdict, in
// the hash of Cache1 (protocol 29 and later) or in a set ordered by request
// id (older clients), plus the verdict cache it owns.
#pragma once

#include <atomic>
#include <vector>

#include "Kernel/IOKitQXAv/Cache1.h"
#include "Kernel/IOKitQXAv/Cache2.h"

namespace com_Quovane_iokit_av_cache {

class Scanning {
 public:
  Scanning() = default;
  ~Scanning() { Dealloc(); }
  Scanning(const Scanning&) = delete;
  Scanning& operator=(const Scanning&) = delete;

  bool Init(uint32_t capacity);
  bool InitCaches(bool with_verdict_cache);
  // The request to wait on (with a reference for the caller) or null; its
  // status word through `status`.
  ScanRequest* Add(const VnodeWatcherDataInternal& record, uint32_t** status, bool* joined);
  bool SetAndRemove(uint64_t request_id, uint32_t crc, uint32_t verdict);
  void RemoveAll2(bool keep_requests);
  uint32_t Find(const VnodeWatcherDataInternal& record);
  void AddToCache(const VnodeWatcherDataInternal& record, bool infected);
  void InvalidateCache(const VnodeWatcherDataInternal& record);
  void Dealloc();

  bool HasHash() const { return hash_.load() != nullptr; }
  MountCache* VerdictCache() const { return cache_.load(); }

 private:
  ScanRequest* AddOld(const VnodeWatcherDataInternal& record);
  bool SetAndRemoveOld(uint64_t request_id, uint32_t verdict);
  void RemoveAllOld();

  kpi::IOLock* table_lock_ = nullptr;
  std::vector<ScanRequest*> ordered_;  // ascending request id
  std::atomic<Cache1*> hash_{nullptr};
  std::atomic<MountCache*> cache_{nullptr};
};

}  // namespace com_Quovane_iokit_av_cache
