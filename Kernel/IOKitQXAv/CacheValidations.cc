/*
 * Finds out whether a mounted disk image is backed by a file on a non-local mount, and keeps the
 * answers in a list with one entry per fs_id. A fresh entry answers under the shared lock.
 * Otherwise the device is mapped to its backing file, the longest mount path prefixing that file
 * decides, and the answer is stored under the exclusive lock. Sweep, run from the request path,
 * drops due entries whose mount is gone.
 */
#include "Kernel/IOKitQXAv/CacheValidations.h"

#include <cstring>
#include <new>

#include "Kernel/IOKitQXAv/IOKitHelpers.h"
#include "Kernel/kpi/clock.h"

namespace com_Quovane_iokit_av_helper {

namespace {

struct MountSearch {
  const char* path;
  size_t best_length;
  bool best_local;
  bool found;
};

// mnt_enumerate: the longest mount-on path that prefixes the searched path.
int mnt_enumerate(kpi::mount_t mp, void* arg) {
  auto* s = static_cast<MountSearch*>(arg);
  kpi::vfsstatfs* st = kpi::vfs_statfs(mp);
  if (!st) return kpi::VFS_RETURNED;
  size_t n = strnlen(st->f_mntonname, sizeof(st->f_mntonname));
  // For "/net/share/a.dmg" both "/" (1) and "/net/share" (10) match, and the longer decides. With
  // >= the later of two equally long paths wins.
  if (std::strncmp(st->f_mntonname, s->path, n) == 0 && n >= s->best_length) {
    s->best_length = n;
    s->best_local = (kpi::vfs_flags(mp) & kpi::MNT_LOCAL) != 0;
    s->found = true;
  }
  return kpi::VFS_RETURNED;
}

MountSearch WalkMounts(const char* path) {
  MountSearch s{path, 0, true, false};
  kpi::vfs_iterate(0, mnt_enumerate, &s);
  return s;
}

}  // namespace

bool ClockValidations::Init() { return lock_.Init(); }

void ClockValidations::Clean() {
  while (head_) {
    Entry* next = head_->next;
    delete head_;
    head_ = next;
  }
  lock_.Clean();
}

// Counts whole seconds, borrowing one when the microseconds go negative: from 10.9 to 139.1 the
// age is 129 - 1 = 128, so a network entry is not yet due.
bool ClockValidations::Due(const Entry& e, const struct timeval& now) {
  int64_t age = now.tv_sec - e.validated_at.tv_sec;
  if (now.tv_usec - e.validated_at.tv_usec < 0) age -= 1;
  return age > (e.network ? 128 : 256);
}

bool ClockValidations::IsNetworkMount(const char* device_path) {
  if (!device_path || std::strncmp(device_path, "/dev/", 5) != 0) return false;
  char* image = GetImagePathForDevice(device_path + 5);
  if (!image) return false;
  MountSearch s = WalkMounts(image);
  delete[] image;
  return s.found && !s.best_local;
}

bool ClockValidations::IsNetworkMount(kpi::mount_t mount, uint32_t fs_id, bool* network) {
  kpi::vfsstatfs* st = kpi::vfs_statfs(mount);
  if (!st) return false;
  struct timeval now;
  kpi::microuptime(&now);
  bool existed = false;
  lock_.LockShared();
  for (Entry* e = head_; e; e = e->next) {
    if (e->fs_id != fs_id) continue;
    existed = true;
    // The path is compared too, so an fs_id now mounted elsewhere is looked up again.
    if (std::strncmp(e->mount_path, st->f_mntonname, 1024) == 0 && !Due(*e, now)) {
      *network = e->network != 0;
      lock_.UnlockShared();
      return true;
    }
    break;
  }
  lock_.UnlockShared();

  // Runs without the lock because it walks all mounts. The list may change meanwhile, so both
  // paths below search it again.
  bool is_network = IsNetworkMount(st->f_mntfromname);
  auto fill = [&](Entry* e) {
    std::memset(e->mount_path, 0, sizeof(e->mount_path));
    std::strncpy(e->mount_path, st->f_mntonname, 1024);
    e->network = is_network ? 1 : 0;
    e->fs_id = fs_id;
    e->validated_at = now;
  };
  if (existed) {
    lock_.LockExclusive();
    for (Entry* e = head_; e; e = e->next) {
      if (e->fs_id == fs_id) {
        fill(e);
        lock_.UnlockExclusive();
        *network = is_network;
        return true;
      }
    }
    lock_.UnlockExclusive();
  }
  auto* n = new (std::nothrow) Entry;
  if (!n) return false;
  fill(n);
  n->next = nullptr;
  lock_.LockExclusive();
  // Another thread may have added this fs_id since the first search; refilling its entry keeps one
  // per fs_id.
  Entry** tail = &head_;
  for (; *tail; tail = &(*tail)->next) {
    if ((*tail)->fs_id == fs_id) {
      fill(*tail);
      lock_.UnlockExclusive();
      delete n;
      *network = is_network;
      return true;
    }
  }
  *tail = n;
  lock_.UnlockExclusive();
  *network = is_network;
  return true;
}

void ClockValidations::Sweep() {
  struct timeval now;
  kpi::microuptime(&now);
  lock_.LockExclusive();
  for (Entry** p = &head_; *p;) {
    Entry* e = *p;
    if (Due(*e, now)) {
      MountSearch s = WalkMounts(e->mount_path);
      // "/" prefixes every absolute path, so a match of length 1 does not show that the mount
      // still exists.
      if (s.found && s.best_length >= 2) {
        e->validated_at = now;
      } else {
        *p = e->next;
        delete e;
        // p stays put, as *p is already the next entry.
        continue;
      }
    }
    p = &e->next;
  }
  lock_.UnlockExclusive();
}

bool ClockValidations::IsNetworkMount(kpi::mount_t mount, uint32_t request_counter, uint32_t fs_id) {
  bool network = false;
  bool known = IsNetworkMount(mount, fs_id, &network);
  // True for multiples of 2048; sweep_clock_ keeps a repeated counter value from sweeping again.
  if ((request_counter & 0x7FF) == 0 && request_counter != sweep_clock_.load()) {
    sweep_clock_.store(request_counter);
    Sweep();
  }
  return known && network;
}

int ClockValidations::EntryCount() {
  lock_.LockShared();
  int n = 0;
  for (Entry* e = head_; e; e = e->next) ++n;
  lock_.UnlockShared();
  return n;
}

}  // namespace com_Quovane_iokit_av_helper
