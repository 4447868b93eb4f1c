#include "Kernel/IOKitQXAv/Cache2.h"

#include <new>

#include "Kernel/kpi/clock.h"

namespace com_Quovane_iokit_av_cache {

using namespace com_Quovane_iokit_av_const;

bool MountCache::Init() {
  if (!lock_.Init()) return false;
  count_ = 0;
  flags_ = 0;
  return Init_Cpp();
}

bool MountCache::Init_Cpp() {
  buckets_ = new (std::nothrow) Cache2Container*[kBuckets]();
  if (!buckets_) return false;
  mask_ = kBuckets - 1;
  return true;
}

void MountCache::DestroyMount() {
  if (buckets_) {
    RemoveAll();
    delete[] buckets_;
    buckets_ = nullptr;
  }
  lock_.Clean();
}

MountCache::Key MountCache::KeyOf(const VnodeWatcherDataInternal& r) {
  Key k;
  k.file_id = r.file_id;
  k.fs_id = r.fs_id;
  k.key1 = r.key_word1;
  k.key2 = r.key_word2;
  bool xattr = !(r.data.flags & kFlagFileOp) && (r.data.action & 0x600) != 0;
  k.kind = xattr ? kFlagXattrKind : 0;
  return k;
}

MountCache::Key MountCache::KeyOfEntry(const Cache2Container* e) {
  return Key{e->file_id, e->fs_id, e->key1, e->key2, e->flags & kFlagXattrKind};
}

bool MountCache::Matches(const Cache2Container* e, const Key& k) {
  return e->file_id == k.file_id && e->fs_id == k.fs_id && e->key1 == k.key1 && e->key2 == k.key2 &&
         (e->flags & kFlagXattrKind) == k.kind;
}

void MountCache::DropRef(Cache2Container* e) {
  if (e->refs.fetch_sub(1) == 1) delete e;
}

void MountCache::Unlink(Cache2Container* e) {
  for (Cache2Container** p = BucketOf(e->file_id); *p; p = &(*p)->next) {
    if (*p == e) {
      *p = e->next;
      e->next = nullptr;
      return;
    }
  }
}

void MountCache::RemoveLocked(Cache2Container* e) {
  Unlink(e);
  e->flags |= kFlagRemoved;
  DropRef(e);
  count_.fetch_sub(1);
}

// Drops a reader's pin. False when the entry was removed while it was pinned:
// it is absent for that reader, and freed here when this was the last
// reference. A pinned entry cannot be freed by anyone else, so several
// readers may pin one entry and each sees whether it is still linked.
bool MountCache::UnpinLocked(Cache2Container* e) {
  const bool removed = (e->flags & kFlagRemoved) != 0;
  if (e->refs.fetch_sub(1) == 1) {
    delete e;
    return false;
  }
  return !removed;
}

uint32_t MountCache::Find(const VnodeWatcherDataInternal& record) {
  if (!buckets_) return 0;
  const Key k = KeyOf(record);
  const uint64_t flags = record.data.flags;
  lock_.LockShared();
  Cache2Container* found = nullptr;
  for (Cache2Container* e = *BucketOf(k.file_id); e; e = e->next) {
    if (Matches(e, k)) {
      found = e;
      break;
    }
  }
  if (!found) {
    lock_.UnlockShared();
    return 0;
  }
  if (!(found->flags & kFlagStale) && !(flags & (kFlagWrite | kFlagModified))) {
    uint32_t answer = kVerdictClean + kVerdictClean * (found->flags & kFlagInfected);
    lock_.UnlockShared();
    return answer;
  }
  found->refs.fetch_add(1);
  lock_.UnlockShared();
  lock_.LockExclusive();
  // Removed meanwhile, or taken over by another file as a victim of Add.
  if (!UnpinLocked(found) || !Matches(found, k)) {
    lock_.UnlockExclusive();
    return 0;
  }
  uint32_t answer = 0;
  if ((found->flags & kFlagStale) || (flags & kFlagModified)) {
    RemoveLocked(found);
  } else {
    // A write is answered from the cache once; the next access asks again.
    found->flags |= kFlagStale;
    answer = kVerdictClean + kVerdictClean * (found->flags & kFlagInfected);
  }
  lock_.UnlockExclusive();
  return answer;
}

bool MountCache::Add(const VnodeWatcherDataInternal& record, bool infected) {
  if (!buckets_) return false;
  const Key k = KeyOf(record);
  struct timeval now;
  kpi::microuptime(&now);
  int64_t sec = now.tv_sec - record.start_time.tv_sec;
  int64_t usec = now.tv_usec - record.start_time.tv_usec;
  if (usec < 0) {
    sec -= 1;
    usec += 1000000;
  }
  const int32_t scan_time = static_cast<int32_t>(sec * 1000 + usec / 1000);
  const uint32_t new_flags = (infected ? kFlagInfected : 0) | k.kind;

  bool full = count_.fetch_add(1) >= kMaxEntries;
  if (full) count_.fetch_sub(1);

  lock_.LockShared();
  Cache2Container* chosen = nullptr;
  Key chosen_key{};
  bool same_key = false;
  for (Cache2Container* e = *BucketOf(k.file_id); e; e = e->next) {
    if (Matches(e, k)) {
      chosen = e;
      same_key = true;
      break;
    }
    if (full && e->scan_time < scan_time && (!chosen || e->scan_time < chosen->scan_time)) chosen = e;
  }
  if (full && same_key) {
    lock_.UnlockShared();
    return false;
  }
  if (chosen) {
    chosen->refs.fetch_add(1);
    chosen_key = KeyOfEntry(chosen);
  }
  lock_.UnlockShared();
  if (full && !chosen) return false;

  if (chosen) {
    if (!full) count_.fetch_sub(1);
    lock_.LockExclusive();
    // The entry may have been removed, or taken over by another verdict,
    // while it was pinned; a victim may also have become dearer. Either way
    // this verdict is not stored rather than linking an entry that is gone.
    if (!UnpinLocked(chosen) || !Matches(chosen, chosen_key) ||
        (!same_key && chosen->scan_time >= scan_time)) {
      lock_.UnlockExclusive();
      return false;
    }
    if (same_key) {
      // A clean verdict never turns an infected entry back into clean.
      chosen->flags |= new_flags & kFlagInfected;
      chosen->scan_time = scan_time;
    } else {
      Unlink(chosen);
      chosen->file_id = k.file_id;
      chosen->fs_id = k.fs_id;
      chosen->key1 = k.key1;
      chosen->key2 = k.key2;
      chosen->flags = new_flags;
      chosen->scan_time = scan_time;
      Cache2Container** head = BucketOf(k.file_id);
      chosen->next = *head;
      *head = chosen;
    }
    lock_.UnlockExclusive();
    return true;
  }

  auto* e = new (std::nothrow) Cache2Container;
  if (!e) {
    count_.fetch_sub(1);
    return false;
  }
  e->file_id = k.file_id;
  e->fs_id = k.fs_id;
  e->key1 = k.key1;
  e->key2 = k.key2;
  e->next = nullptr;
  e->flags = new_flags;
  e->scan_time = scan_time;
  e->refs = 1;
  lock_.LockExclusive();
  bool appeared = false;
  for (Cache2Container* x = *BucketOf(k.file_id); x; x = x->next) {
    if (Matches(x, k)) {
      // Another verdict for the file came first; an infected one wins.
      x->flags |= new_flags & kFlagInfected;
      appeared = true;
      break;
    }
  }
  if (appeared || (flags_.load() & kEmptied)) {
    lock_.UnlockExclusive();
    delete e;
    count_.fetch_sub(1);
    return false;
  }
  Cache2Container** head = BucketOf(k.file_id);
  e->next = *head;
  *head = e;
  lock_.UnlockExclusive();
  return true;
}

void MountCache::RemoveAll() {
  if (!buckets_) return;
  flags_.fetch_or(kEmptied);
  for (uint32_t b = 0; b < kBuckets; ++b) {
    lock_.LockExclusive();
    Cache2Container* e = buckets_[b];
    buckets_[b] = nullptr;
    while (e) {
      Cache2Container* next = e->next;
      e->next = nullptr;
      e->flags |= kFlagRemoved;
      DropRef(e);
      e = next;
    }
    lock_.UnlockExclusive();
  }
  count_ = 0;
}

void MountCache::Invalidate(const VnodeWatcherDataInternal& record) {
  if (!buckets_) return;
  Key k = KeyOf(record);
  lock_.LockExclusive();
  for (Cache2Container** p = BucketOf(k.file_id); *p;) {
    Cache2Container* e = *p;
    if (e->file_id == k.file_id && e->fs_id == k.fs_id && e->key1 == k.key1 && e->key2 == k.key2) {
      *p = e->next;
      e->next = nullptr;
      e->flags |= kFlagRemoved;
      DropRef(e);
      count_.fetch_sub(1);
    } else {
      p = &e->next;
    }
  }
  lock_.UnlockExclusive();
}

void MountCache::Reopen() {
  count_ = 0;
  flags_.fetch_and(~kEmptied);
}

}  // namespace com_Quovane_iokit_av_cache
