/*
 * Keeps a table of path prefixes and a set of process ids, and answers whether a given path or pid
 * is among them. QXRWLock wraps the kernel lock, Settings owns one, and PidExclusionsImpl borrows
 * one by pointer, so that lock must be initialised before use and outlive the borrower. Pids sit
 * in three fixed slots or in the sorted PidArray, which takes no lock itself. Some lookups also
 * look for pids whose process has exited, and the locking variant then drops them.
 */
#include "Kernel/IOKitQXAv/Settings.h"

#include <cstring>
#include <new>

#include "Kernel/IOKitQXAv/IOKitHelpers.h"
#include "Kernel/kpi/proc.h"

namespace com_Quovane_settings {

namespace {

// proc_find takes a reference that proc_rele must give back. The answer is a snapshot, as the
// process may exit right after.
bool ProcessExists(int32_t pid) {
  kpi::proc_t p = kpi::proc_find(pid);
  if (!p) return false;
  kpi::proc_rele(p);
  return true;
}

}  // namespace

// Builds in dependency order, since the lock needs both group and attributes. If a step fails,
// lock_ stays null and Clean frees whatever was made.
bool QXRWLock::Init() {
  grp_attr_ = kpi::lck_grp_attr_alloc_init();
  if (grp_attr_) {
    kpi::lck_grp_attr_setdefault(grp_attr_);
    grp_ = kpi::lck_grp_alloc_init("RWLock", grp_attr_);
  }
  attr_ = kpi::lck_attr_alloc_init();
  if (attr_) kpi::lck_attr_setdebug(attr_);
  if (grp_ && attr_) lock_ = kpi::lck_rw_alloc_init(grp_, attr_);
  if (!lock_) {
    Clean();
    return false;
  }
  return true;
}

void QXRWLock::Clean() {
  // The lock goes before its group, because lck_rw_free still needs grp_.
  if (lock_) kpi::lck_rw_free(lock_, grp_);
  if (attr_) kpi::lck_attr_free(attr_);
  if (grp_) kpi::lck_grp_free(grp_);
  if (grp_attr_) kpi::lck_grp_attr_free(grp_attr_);
  // Nulling lets Clean run twice, as when the destructor follows an explicit Clean.
  lock_ = nullptr;
  attr_ = nullptr;
  grp_ = nullptr;
  grp_attr_ = nullptr;
}

bool Settings::Init() {
  if (!lock_.Init()) return false;
  state_ = 0;
  std::memset(slots_, 0, sizeof(slots_));
  slots_[0].length = 1;
  return true;
}

void Settings::Clean() { lock_.Clean(); }

// Takes the lock itself, so the caller must not hold it. The length must be the string's length
// plus one, because SkipPath compares length - 1 bytes: "/skip4" is passed with 7 and compared
// over 6.
bool Settings::AddSkipFileInternal(uint64_t length, const char* path) {
  if (!path || length == 0) return false;
  lock_.LockExclusive();
  if (length > 1024) length = 1024;
  bool added = false;
  for (int i = 0; i < kSlots; ++i) {
    if (slots_[i].path[0] != '\0') continue;
    std::memset(slots_[i].path, 0, sizeof(slots_[i].path));
    size_t n = strnlen(path, length - 1);
    std::memcpy(slots_[i].path, path, n);
    slots_[i].path[1023] = '\0';
    slots_[i].length = length;
    // Slots fill from the front, and the one after the newest is reset to empty, which is where
    // SkipPath stops scanning.
    if (i + 1 < kSlots) {
      slots_[i + 1].path[0] = '\0';
      slots_[i + 1].length = 1;
    }
    added = true;
    break;
  }
  lock_.UnlockExclusive();
  return added;
}

bool Settings::SkipPath(const char* path, uint64_t, bool take_lock) {
  if (!path) return false;
  if (take_lock) lock_.LockShared();
  bool skip = false;
  for (int i = 0; i < kSlots && slots_[i].path[0] != '\0'; ++i) {
    uint64_t n = slots_[i].length - 1;
    // The strnlen test rejects a path shorter than the prefix: against "/skip4", "/skip" has 5 of
    // the 6 bytes needed.
    if (strnlen(path, n) >= n && std::strncmp(path, slots_[i].path, n) == 0) {
      skip = true;
      break;
    }
  }
  if (take_lock) lock_.UnlockShared();
  return skip;
}

PidArray::~PidArray() { delete[] items_; }

// Drops any former contents. A capacity of 0 becomes 1, because add grows by doubling.
bool PidArray::Init(uint32_t capacity) {
  delete[] items_;
  items_ = new (std::nothrow) int32_t[capacity ? capacity : 1];
  capacity_ = items_ ? (capacity ? capacity : 1) : 0;
  count_ = 0;
  return items_ != nullptr;
}

// Binary search over the half-open range [lo, hi), which relies on add keeping the pids in
// ascending order.
int PidArray::find(int32_t pid) const {
  uint32_t lo = 0, hi = count_;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (items_[mid] == pid) return static_cast<int>(mid);
    if (items_[mid] < pid) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

int PidArray::add(int32_t pid) {
  if (find(pid) >= 0) return 0;
  if (count_ == capacity_) {
    // Refusing capacities above 0x40000000 keeps the doubling within 32 bits. The old array is
    // released only after the new one exists, so a failed allocation loses nothing.
    if (capacity_ > 0x7FFFFFFEu / 2 + 1 || capacity_ == 0) return kpi::KERN_ENOMEM;
    uint32_t cap = capacity_ * 2;
    auto* grown = new (std::nothrow) int32_t[cap];
    if (!grown) return kpi::KERN_ENOMEM;
    if (count_) std::memcpy(grown, items_, count_ * sizeof(int32_t));
    delete[] items_;
    items_ = grown;
    capacity_ = cap;
  }
  // Finds the first larger pid and shifts the tail up: adding 6 to {5, 7} stops at index 1 and
  // gives {5, 6, 7}.
  uint32_t at = 0;
  while (at < count_ && items_[at] <= pid) ++at;
  std::memmove(items_ + at + 1, items_ + at, (count_ - at) * sizeof(int32_t));
  items_[at] = pid;
  ++count_;
  return 0;
}

void PidArray::remove(int32_t pid) {
  int i = find(pid);
  if (i < 0) return;
  // With the count lowered first, count_ - i is the number of pids after the removed one: removing
  // 6 from {5, 6, 7} moves one.
  --count_;
  std::memmove(items_ + i, items_ + i + 1, (count_ - static_cast<uint32_t>(i)) * sizeof(int32_t));
}

void PidArray::clean() {
  uint32_t out = 0;
  // Survivors are copied forward in place, so their order holds and find keeps working.
  for (uint32_t i = 0; i < count_; ++i) {
    if (ProcessExists(items_[i])) items_[out++] = items_[i];
  }
  count_ = out;
}

int32_t PidArray::shouldClean() const {
  for (uint32_t i = 0; i < count_; ++i) {
    if (!ProcessExists(items_[i])) return items_[i];
  }
  return -1;
}

bool PidExclusionsImpl::Init(QXRWLock* lock) {
  lock_ = lock;
  std::memset(slots_, 0, sizeof(slots_));
  return list_.Init(1);
}

bool PidExclusionsImpl::AddPID_Locked(int32_t pid, const char* name, int kind, uint32_t) {
  if (!ProcessExists(pid)) return false;
  if (kind != kExclList) {
    // Pid 0 marks a free slot, so it can't be stored in one.
    if (pid == 0) return false;
    if (name) {
      char actual[17] = {};
      kpi::proc_name(pid, actual, sizeof(actual));
      if (!com_Quovane_iokit_av_helper::CompareProcNames(actual, 0, name)) return false;
    }
    kpi::proc_t p = kpi::proc_find(pid);
    // The process may have exited since the first check, so this lookup can fail too.
    if (!p) return false;
    int not_root = kpi::proc_suser(p);
    kpi::proc_rele(p);
    if (not_root != 0) return false;
  }
  lock_->LockExclusive();
  bool stored = AddPID_Unlocked(pid, kind);
  lock_->UnlockExclusive();
  return stored;
}

bool PidExclusionsImpl::AddPID_Unlocked(int32_t pid, int kind) {
  for (const Slot& s : slots_) {
    // A pid already held anywhere counts as success and keeps the kind it has.
    if (s.pid != 0 && static_cast<int32_t>(s.pid) == pid) return true;
  }
  if (list_.find(pid) >= 0) return true;
  switch (kind) {
    case kExclSelf:
      // Stores the calling process's pid, not the argument, so this must run in the client's own
      // context.
      slots_[0].pid = static_cast<uint32_t>(kpi::proc_selfpid());
      slots_[0].kind = 0;
      return true;
    case kExclByName:
    case kExclNotifyOnlyByName:
      for (int i = 1; i <= 2; ++i) {
        // A slot whose process has exited counts as free, even if no pruning has run.
        if (slots_[i].pid == 0 || !ProcessExists(static_cast<int32_t>(slots_[i].pid))) {
          slots_[i].pid = static_cast<uint32_t>(pid);
          slots_[i].kind = kind == kExclByName ? 0 : 1;
          return true;
        }
      }
      return false;
    case kExclList:
      return list_.add(pid) == 0;
    default:
      return false;
  }
}

uint32_t PidExclusionsImpl::SkipPID_Unlocked(int32_t pid, uint32_t clock) {
  uint32_t answer = 0;
  // Checking every pid for life is costly, so it happens only when the low byte of clock is 0, as
  // for 0 or 256.
  if ((clock & 0xFF) == 0) {
    for (const Slot& s : slots_) {
      if (s.pid != 0 && !ProcessExists(static_cast<int32_t>(s.pid))) answer |= kSkipPrune;
    }
    if (list_.shouldClean() >= 0) answer |= kSkipPrune;
  }
  for (const Slot& s : slots_) {
    // Maps the slot kind to an answer bit: 0 gives 1 (kSkipExcluded), 1 gives 4 (kSkipNotifyOnly).
    if (s.pid != 0 && static_cast<int32_t>(s.pid) == pid) return answer | (s.kind * 3u + 1u);
  }
  if (list_.find(pid) >= 0) answer |= kSkipExcluded;
  return answer;
}

uint32_t PidExclusionsImpl::SkipPID_Locked(int32_t pid, uint32_t clock) {
  lock_->LockShared();
  uint32_t answer = SkipPID_Unlocked(pid, clock);
  lock_->UnlockShared();
  if (answer & kSkipPrune) {
    // The shared lock was released first, so the slots may have changed and each pid is checked
    // again. Slot 0 is left for Clean.
    lock_->LockExclusive();
    for (int i = 1; i <= 2; ++i) {
      if (slots_[i].pid != 0 && !ProcessExists(static_cast<int32_t>(slots_[i].pid))) slots_[i] = Slot{};
    }
    list_.clean();
    lock_->UnlockExclusive();
  }
  return answer;
}

bool PidExclusionsImpl::RemovePID_Unlocked(int32_t pid, int kind) {
  switch (kind) {
    case kExclByName:
    case kExclNotifyOnlyByName:
      for (int i = 1; i <= 2; ++i) {
        if (slots_[i].pid != 0 && static_cast<int32_t>(slots_[i].pid) == pid) {
          slots_[i] = Slot{};
          return true;
        }
      }
      return false;
    case kExclList:
      // Unlike the slots, the list reports success even if the pid was not there.
      list_.remove(pid);
      return true;
    default:
      return false;
  }
}

bool PidExclusionsImpl::RemovePID_Locked(int32_t pid, int kind) {
  lock_->LockExclusive();
  bool removed = RemovePID_Unlocked(pid, kind);
  lock_->UnlockExclusive();
  return removed;
}

void PidExclusionsImpl::Clean(bool take_lock, int kind) {
  if (take_lock) lock_->LockExclusive();
  switch (kind) {
    case 0:
      std::memset(slots_, 0, sizeof(slots_));
      list_.clear();
      break;
    case kExclSelf:
      slots_[0] = Slot{};
      break;
    case kExclList:
      list_.clear();
      break;
    case 2:
    case 3:
    case 4:
      slots_[1] = Slot{};
      slots_[2] = Slot{};
      break;
    default:
      break;
  }
  if (take_lock) lock_->UnlockExclusive();
}

}  // namespace com_Quovane_settings
