// Skip paths, process exclusions and the user client's state word, under
// one reader-writer lock.
#pragma once

#include <cstdint>

#include "Kernel/kpi/locks.h"

namespace com_Quovane_settings {

class QXRWLock {
 public:
  QXRWLock() = default;
  ~QXRWLock() { Clean(); }
  QXRWLock(const QXRWLock&) = delete;
  QXRWLock& operator=(const QXRWLock&) = delete;

  bool Init();
  void Clean();
  bool Ready() const { return lock_ != nullptr; }
  void LockShared() { kpi::lck_rw_lock_shared(lock_); }
  void UnlockShared() { kpi::lck_rw_unlock_shared(lock_); }
  void LockExclusive() { kpi::lck_rw_lock_exclusive(lock_); }
  void UnlockExclusive() { kpi::lck_rw_unlock_exclusive(lock_); }

 private:
  kpi::lck_grp_attr_t* grp_attr_ = nullptr;
  kpi::lck_grp_t* grp_ = nullptr;
  kpi::lck_attr_t* attr_ = nullptr;
  kpi::lck_rw_t* lock_ = nullptr;
};

// State word bits.
constexpr uint64_t kStateRestartPending = 0x2000;
constexpr uint64_t kStateQueueFull = 0x4000;

class Settings {
 public:
  static constexpr int kSlots = 5;
  static constexpr const char* kDefaultSkipPath = "/private/var/log/windowserver.log";

  bool Init();
  void Clean();
  QXRWLock& Lock() { return lock_; }

  // Adds a skip path (length including the NUL); false when all slots are taken.
  bool AddSkipFileInternal(uint64_t length, const char* path);
  // True when `path` begins with a skip path. `take_lock`: take the lock
  // shared for the call; otherwise the caller holds it.
  bool SkipPath(const char* path, uint64_t length, bool take_lock);

  // The state word; read and written under the lock.
  uint64_t& StateLocked() { return state_; }

 private:
  struct Slot {
    char path[1024];
    uint64_t length;
  };
  QXRWLock lock_;
  uint64_t state_ = 0;
  Slot slots_[kSlots] = {};
};

// Pids in ascending order.
class PidArray {
 public:
  PidArray() = default;
  ~PidArray();
  PidArray(const PidArray&) = delete;
  PidArray& operator=(const PidArray&) = delete;

  bool Init(uint32_t capacity);
  int add(int32_t pid);  // 0, or KERN_ENOMEM
  int find(int32_t pid) const;  // index or -1
  void remove(int32_t pid);
  void clean();  // drops pids of processes that no longer exist
  int32_t shouldClean() const;  // a pid of a process that no longer exists, or -1
  void clear() { count_ = 0; }
  uint32_t count() const { return count_; }
  int32_t at(uint32_t i) const { return items_[i]; }

 private:
  int32_t* items_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t count_ = 0;
};

// Exclusion kinds as callers pass them.
constexpr int kExclSelf = 1;
constexpr int kExclByName = 2;
constexpr int kExclNotifyOnlyByName = 4;
constexpr int kExclList = 5;

// Lookup answer bits.
constexpr uint32_t kSkipExcluded = 1;
constexpr uint32_t kSkipPrune = 2;
constexpr uint32_t kSkipNotifyOnly = 4;

class PidExclusionsImpl {
 public:
  bool Init(QXRWLock* lock);
  bool AddPID_Locked(int32_t pid, const char* name, int kind, uint32_t flags);
  bool AddPID_Unlocked(int32_t pid, int kind);
  uint32_t SkipPID_Locked(int32_t pid, uint32_t clock);
  uint32_t SkipPID_Unlocked(int32_t pid, uint32_t clock);
  bool RemovePID_Locked(int32_t pid, int kind);
  bool RemovePID_Unlocked(int32_t pid, int kind);
  // kind 0: everything; 1: slot 0; 5: the list; 2, 3, 4: slots 1 and 2.
  void Clean(bool take_lock, int kind);

  // For tests.
  int32_t SlotPid(int i) const { return static_cast<int32_t>(slots_[i].pid); }
  const PidArray& List() const { return list_; }

 private:
  struct Slot {
    uint32_t pid;
    uint8_t kind;  // 0 excluded, 1 notify-only
  };
  Slot slots_[3] = {};
  PidArray list_;
  QXRWLock* lock_ = nullptr;
};

}  // namespace com_Quovane_settings
