// The in-flight hash: pending requests keyed by the CRC-32 of their path, so
// that an access to a file already being scanned joins that scan.
#pragma once

#include <atomic>
#include <cstdint>

#include "Kernel/IOKitQXAv/IOKitHelpers.h"
#include "Kernel/kpi/iokit.h"
#include "Kernel/kpi/locks.h"

namespace com_Quovane_iokit_av_cache {

// Status word bit of a request that could not be made usable.
constexpr uint32_t kStatusUnusable = 0x200000;

// A pending request: the status word its threads sleep on, and its lock.
class ScanRequest : public kpi::OSObject {
 public:
  bool InitLock() {
    lock = kpi::IOLockAlloc();
    return lock != nullptr;
  }
  uint64_t id = 0;
  uint32_t status = 0;
  kpi::IOLock* lock = nullptr;

 protected:
  void free() override {
    if (lock) kpi::IOLockFree(lock);
    lock = nullptr;
    kpi::OSObject::free();
  }
};

// Request of the ordered set (clients below protocol version 29).
class com_Quovane_iokit_av_cache_Request : public ScanRequest {};

// Request of the hash.
class com_Quovane_iokit_av_cache_RequestCache1 : public ScanRequest {
 public:
  static constexpr uint32_t kMarkedWritten = 0x200000;
  uint32_t crc = 0;
  uint32_t flags = 0;
  uint64_t path_length = 0;
  char path[1024] = {};
  com_Quovane_iokit_av_cache_RequestCache1* next = nullptr;
};

class Cache1 {
 public:
  static constexpr uint32_t kBuckets = 256;
  static constexpr uint32_t kEmptied = 1;

  Cache1() = default;
  ~Cache1() { DestroyBase(); }
  Cache1(const Cache1&) = delete;
  Cache1& operator=(const Cache1&) = delete;

  bool Init();
  void DestroyBase();
  // The request the caller waits on, with a reference for it, or null;
  // *joined tells whether it was already pending.
  ScanRequest* Add(const VnodeWatcherDataInternal& record, bool* joined);
  bool SetAndRemove(uint64_t request_id, uint32_t crc, uint32_t verdict);
  void RemoveAll();
  void ClearEmptied() { flags_.fetch_and(~kEmptied); }
  bool Emptied() const { return (flags_.load() & kEmptied) != 0; }

 private:
  using Req = com_Quovane_iokit_av_cache_RequestCache1;
  // <0, 0, >0 in bucket order.
  static int Compare(uint32_t crc, uint64_t len, const char* path, const Req* r);

  kpi::IOLock* lock_ = nullptr;
  uint32_t mask_ = 0;
  Req** buckets_ = nullptr;
  std::atomic<uint32_t> flags_{0};
};

}  // namespace com_Quovane_iokit_av_cache
