// Kernel mutexes, reader-writer locks and the msleep/wakeup sleep queue.
#pragma once

#include <ctime>

#include "Kernel/kpi/kern_types.h"

namespace kpi {

struct lck_mtx_t;
using IOLock = lck_mtx_t;

IOLock* IOLockAlloc();
void IOLockFree(IOLock* lock);
void IOLockLock(IOLock* lock);
void IOLockUnlock(IOLock* lock);
lck_mtx_t* IOLockGetMachLock(IOLock* lock);

struct lck_grp_attr_t;
struct lck_grp_t;
struct lck_attr_t;
struct lck_rw_t;

lck_grp_attr_t* lck_grp_attr_alloc_init();
void lck_grp_attr_setdefault(lck_grp_attr_t* attr);
void lck_grp_attr_free(lck_grp_attr_t* attr);
lck_grp_t* lck_grp_alloc_init(const char* name, lck_grp_attr_t* attr);
void lck_grp_free(lck_grp_t* grp);
lck_attr_t* lck_attr_alloc_init();
void lck_attr_setdebug(lck_attr_t* attr);
void lck_attr_free(lck_attr_t* attr);
lck_rw_t* lck_rw_alloc_init(lck_grp_t* grp, lck_attr_t* attr);
void lck_rw_free(lck_rw_t* lock, lck_grp_t* grp);
void lck_rw_lock_shared(lck_rw_t* lock);
void lck_rw_unlock_shared(lck_rw_t* lock);
void lck_rw_lock_exclusive(lck_rw_t* lock);
void lck_rw_unlock_exclusive(lck_rw_t* lock);

// Sleep priorities and flags.
constexpr int PUSER = 50;
constexpr int PDROP = 0x200;  // do not re-take the mutex after the sleep

// Sleeps on `chan` until wakeup(chan) or the relative time-out (none when
// null) passes. `mtx`, when given, is released while sleeping and re-taken
// afterwards unless `pri` has PDROP. Returns 0 when woken, KERN_EWOULDBLOCK
// when the time ran out. The waiter is queued before `mtx` is released, so a
// wakeup issued by someone who takes `mtx` after the caller tested its
// condition is never lost.
int msleep(void* chan, lck_mtx_t* mtx, int pri, const char* wmesg, const struct timespec* ts);
// Wakes every thread sleeping on `chan`.
void wakeup(void* chan);

// Atomic helpers of the kernel's library.
int32_t OSIncrementAtomic(volatile int32_t* value);  // returns the old value
int32_t OSDecrementAtomic(volatile int32_t* value);  // returns the old value
uint32_t OSBitOrAtomic(uint32_t mask, volatile uint32_t* value);   // old value
uint32_t OSBitAndAtomic(uint32_t mask, volatile uint32_t* value);  // old value
bool OSCompareAndSwap(uint32_t old_value, uint32_t new_value, volatile uint32_t* value);

}  // namespace kpi
