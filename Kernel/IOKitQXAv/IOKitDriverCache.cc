/*
 * Tracks requests that wait for a verdict and wakes their waiters when one arrives. Add hands the
 * caller a counted request to sleep on, and SetAndRemove takes it out, sets its status and wakes
 * the sleeper. Both use the hash once InitCaches has published it and the locked, ordered set
 * before that. The verdict cache is optional, and lookups without it find nothing.
 */
#include "Kernel/IOKitQXAv/IOKitDriverCache.h"

#include <algorithm>
#include <new>

namespace com_Quovane_iokit_av_cache {

using namespace com_Quovane_iokit_av_const;

bool Scanning::Init(uint32_t capacity) {
  table_lock_ = kpi::IOLockAlloc();
  if (!table_lock_) return false;
  try {
    ordered_.reserve(capacity);
  } catch (...) {
    // Freed and nulled so that a failed Init leaves no lock behind and the later Dealloc has
    // nothing to free twice.
    kpi::IOLockFree(table_lock_);
    table_lock_ = nullptr;
    return false;
  }
  return true;
}

bool Scanning::InitCaches(bool with_verdict_cache) {
  // A second session reuses the tables of the first instead of allocating new ones.
  if (Cache1* h = hash_.load()) {
    h->ClearEmptied();
    if (MountCache* c = cache_.load()) c->Reopen();
    return true;
  }
  auto* h = new (std::nothrow) Cache1;
  if (!h || !h->Init()) {
    delete h;
    return false;
  }
  if (with_verdict_cache) {
    auto* c = new (std::nothrow) MountCache;
    if (!c || !c->Init()) {
      delete c;
      delete h;
      return false;
    }
    cache_.store(c);
  }
  // Stored last: this switches Add and SetAndRemove over to the hash, and by then the verdict
  // cache is already in place.
  hash_.store(h);
  return true;
}

ScanRequest* Scanning::Add(const VnodeWatcherDataInternal& record, uint32_t** status, bool* joined) {
  *joined = false;
  *status = nullptr;
  ScanRequest* r = nullptr;
  if (Cache1* h = hash_.load()) {
    r = h->Add(record, joined);
  } else if (!(record.data.flags & kFlagRenameOrDelete)) {
    r = AddOld(record);
  }
  if (r) *status = &r->status;
  return r;
}

ScanRequest* Scanning::AddOld(const VnodeWatcherDataInternal& record) {
  auto* r = new (std::nothrow) com_Quovane_iokit_av_cache_Request;
  if (!r) return nullptr;
  if (!r->InitLock()) {
    r->release();
    return nullptr;
  }
  r->id = record.data.request_id;
  kpi::IOLockLock(table_lock_);
  try {
    // Ids compare as signed, so 0xFFFFFFFFFFFFFFFF counts as -1 and sorts before 0. An equal id
    // goes behind the one already there.
    auto at = std::upper_bound(ordered_.begin(), ordered_.end(), r->id, [](uint64_t id, const ScanRequest* x) {
      return static_cast<int64_t>(id) < static_cast<int64_t>(x->id);
    });
    ordered_.insert(at, r);
  } catch (...) {
    kpi::IOLockUnlock(table_lock_);
    r->release();
    return nullptr;
  }
  // Taken before the table is unlocked; otherwise an answer arriving at once would release the
  // caller's reference instead of the set's.
  r->retain();  // the set's
  kpi::IOLockUnlock(table_lock_);
  return r;
}

bool Scanning::SetAndRemove(uint64_t request_id, uint32_t crc, uint32_t verdict) {
  if (Cache1* h = hash_.load()) return h->SetAndRemove(request_id, crc, verdict);
  return SetAndRemoveOld(request_id, verdict);
}

bool Scanning::SetAndRemoveOld(uint64_t request_id, uint32_t verdict) {
  if (!table_lock_) return false;
  ScanRequest* found = nullptr;
  kpi::IOLockLock(table_lock_);
  // Searches from the highest id down, where the newest requests usually are.
  for (size_t i = ordered_.size(); i-- > 0;) {
    if (ordered_[i]->id == request_id) {
      found = ordered_[i];
      ordered_.erase(ordered_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  kpi::IOLockUnlock(table_lock_);
  if (!found) return false;
  // The waiter tests the status under this same lock before it sleeps, so the wakeup cannot fall
  // between its test and its sleep.
  kpi::IOLockLock(found->lock);
  found->status |= verdict;
  kpi::wakeup(&found->status);
  kpi::IOLockUnlock(found->lock);
  found->release();
  return true;
}

// Lets every waiter go with kVerdictNone. Locks nest table first, then request; taking them the
// other way round elsewhere could deadlock.
void Scanning::RemoveAllOld() {
  if (!table_lock_) return;
  kpi::IOLockLock(table_lock_);
  for (ScanRequest* r : ordered_) {
    kpi::IOLockLock(r->lock);
    r->status |= kVerdictNone;
    kpi::wakeup(&r->status);
    kpi::IOLockUnlock(r->lock);
    r->release();
  }
  ordered_.clear();
  kpi::IOLockUnlock(table_lock_);
}

void Scanning::RemoveAll2(bool keep_requests) {
  Cache1* h = hash_.load();
  if (!h) {
    RemoveAllOld();
    return;
  }
  if (!keep_requests) h->RemoveAll();
  if (MountCache* c = cache_.load()) {
    c->RemoveAll();
    if (keep_requests) c->Reopen();
  }
}

uint32_t Scanning::Find(const VnodeWatcherDataInternal& record) {
  MountCache* c = cache_.load();
  return c ? c->Find(record) : 0;
}

void Scanning::AddToCache(const VnodeWatcherDataInternal& record, bool infected) {
  if (MountCache* c = cache_.load()) c->Add(record, infected);
}

void Scanning::InvalidateCache(const VnodeWatcherDataInternal& record) {
  if (MountCache* c = cache_.load()) c->Invalidate(record);
}

void Scanning::Dealloc() {
  RemoveAllOld();
  if (table_lock_) kpi::IOLockFree(table_lock_);
  table_lock_ = nullptr;
  // The exchange leaves null behind, so the destructor can run Dealloc again after an explicit
  // call.
  delete hash_.exchange(nullptr);
  delete cache_.exchange(nullptr);
}

}  // namespace com_Quovane_iokit_av_cache
