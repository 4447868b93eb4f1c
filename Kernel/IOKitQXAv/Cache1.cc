/*
 * Keeps requests that await a verdict in 256 hash chains, each sorted by CRC, length and path
 * bytes. Add links a new request or returns the one already pending for that path. SetAndRemove
 * later unlinks it by id, merges the verdict into its status and wakes its waiters; RemoveAll does
 * the same for whole chains. lock_ guards the chains, and each request's own lock guards the
 * change of its status. Init must have succeeded before requests are added or answered.
 */
#include "Kernel/IOKitQXAv/Cache1.h"

#include <cstring>
#include <new>

#include "Kernel/IOKitQXAv/Debug.h"
#include "Kernel/kpi/iolog.h"

namespace com_Quovane_iokit_av_cache {

using namespace com_Quovane_iokit_av_const;

bool Cache1::Init() {
  lock_ = kpi::IOLockAlloc();
  if (!lock_) return false;
  buckets_ = new (std::nothrow) Req*[kBuckets]();
  if (!buckets_) {
    kpi::IOLockFree(lock_);
    lock_ = nullptr;
    return false;
  }
  mask_ = kBuckets - 1;
  return true;
}

void Cache1::DestroyBase() {
  if (buckets_) {
    // RemoveAll takes lock_, so the chains must go before the lock is freed. The nulled pointers
    // let the destructor run this a second time.
    RemoveAll();
    delete[] buckets_;
    buckets_ = nullptr;
  }
  if (lock_) kpi::IOLockFree(lock_);
  lock_ = nullptr;
}

int Cache1::Compare(uint32_t crc, uint64_t len, const char* path, const Req* r) {
  if (crc != r->crc) return crc < r->crc ? -1 : 1;
  if (len != r->path_length) return len < r->path_length ? -1 : 1;
  return std::memcmp(path, r->path, len);
}

ScanRequest* Cache1::Add(const VnodeWatcherDataInternal& record, bool* joined) {
  *joined = false;
  const VnodeWatcherData_3_& d = record.data;
  // The length is capped before anything reads the path.
  uint64_t len = d.path_length;
  if (len < 1) len = 1;
  if (len > kPathMax) len = kPathMax;
  const uint32_t crc = static_cast<uint32_t>(d.path_crc32);
  const uint32_t flags = static_cast<uint32_t>(d.flags);

  // A rename or delete creates no request. If it also carries a write or modify flag, the pending
  // scan is marked, so that the next access starts a new one.
  if (d.flags & kFlagRenameOrDelete) {
    kpi::IOLockLock(lock_);
    for (Req* e = buckets_[crc & mask_]; e; e = e->next) {
      if (Compare(crc, len, d.path, e) == 0) {
        if ((flags & (kFlagWrite | kFlagModified)) && !(e->flags & Req::kMarkedWritten)) e->flags |= Req::kMarkedWritten;
        break;
      }
    }
    kpi::IOLockUnlock(lock_);
    return nullptr;
  }

  auto* n = new (std::nothrow) Req;
  if (!n) return nullptr;
  if (!n->InitLock()) {
    n->status = kStatusUnusable;
    n->release();
    return nullptr;
  }
  n->flags = flags;
  n->crc = crc;
  n->path_length = len;
  std::memcpy(n->path, d.path, len);
  n->path[len - 1] = '\0';
  n->id = d.request_id;
  n->status = 0;

  kpi::IOLockLock(lock_);
  Req** link = &buckets_[crc & mask_];
  Req* join = nullptr;
  while (*link) {
    Req* e = *link;
    int c = Compare(crc, len, n->path, e);
    if (c < 0) break;
    if (c == 0) {
      if (e->flags & Req::kMarkedWritten) break;  // linked separately, before it
      // A write joins this scan but marks it, so later accesses get their own. A modification
      // marks it and is linked ahead of it as a new request.
      if (flags & (kFlagWrite | kFlagModified)) {
        e->flags |= Req::kMarkedWritten;
        if (flags & kFlagModified) break;
      }
      join = e;
      break;
    }
    link = &e->next;
  }
  if (join) {
    // Taken under lock_, since SetAndRemove could otherwise drop the last reference before the
    // caller has its own.
    join->retain();
    kpi::IOLockUnlock(lock_);
    n->release();
    *joined = true;
    return join;
  }
  n->next = *link;
  *link = n;
  n->retain();  // the caller's; the creation reference is the table's
  kpi::IOLockUnlock(lock_);
  return n;
}

bool Cache1::SetAndRemove(uint64_t request_id, uint32_t crc, uint32_t verdict) {
  kpi::IOLockLock(lock_);
  Req* found = nullptr;
  for (Req** p = &buckets_[crc & mask_]; *p; p = &(*p)->next) {
    if ((*p)->id == request_id) {
      found = *p;
      *p = found->next;
      found->next = nullptr;
      break;
    }
  }
  kpi::IOLockUnlock(lock_);
  if (!found) {
    // After a flush a late verdict finds nothing, which is expected and not logged.
    if (!Emptied()) kpi::IOLog(com_Quovane_iokit_av_log::kNotFound, static_cast<unsigned long long>(request_id), crc);
    return false;
  }
  kpi::IOLockLock(found->lock);
  found->status |= verdict;
  kpi::wakeup(&found->status);
  kpi::IOLockUnlock(found->lock);
  found->release();
  return true;
}

void Cache1::RemoveAll() {
  flags_.fetch_or(kEmptied);
  for (uint32_t b = 0; b < kBuckets; ++b) {
    kpi::IOLockLock(lock_);
    Req* e = buckets_[b];
    buckets_[b] = nullptr;
    while (e) {
      Req* next = e->next;
      e->next = nullptr;
      // The request's lock nests inside lock_ here; code taking them in the reverse order could
      // deadlock.
      kpi::IOLockLock(e->lock);
      e->status |= kVerdictNone;
      kpi::wakeup(&e->status);
      kpi::IOLockUnlock(e->lock);
      e->release();
      e = next;
    }
    kpi::IOLockUnlock(lock_);
  }
}

}  // namespace com_Quovane_iokit_av_cache
