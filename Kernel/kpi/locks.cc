/*
 * Maps the kernel's lock calls onto standard mutexes and builds msleep and wakeup on a hashed
 * table of waiter lists. A sleeper links a Waiter from its own stack into its channel's bucket and
 * waits on that Waiter's condition variable; wakeup unlinks the matching ones and marks them. The
 * channel address is only a key and is not read. Lock order is the caller's mutex first, then the
 * bucket's.
 */
#include "Kernel/kpi/locks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#include "Kernel/kpi/clock.h"

namespace kpi {

struct lck_mtx_t {
  std::mutex m;
};
struct lck_grp_attr_t {
  bool is_default = false;
};
struct lck_grp_t {
  char name[64] = {};
};
struct lck_attr_t {
  bool debug = false;
};
struct lck_rw_t {
  std::shared_mutex m;
};

IOLock* IOLockAlloc() { return new (std::nothrow) lck_mtx_t; }
void IOLockFree(IOLock* lock) { delete lock; }
void IOLockLock(IOLock* lock) { lock->m.lock(); }
void IOLockUnlock(IOLock* lock) { lock->m.unlock(); }
lck_mtx_t* IOLockGetMachLock(IOLock* lock) { return lock; }

lck_grp_attr_t* lck_grp_attr_alloc_init() { return new (std::nothrow) lck_grp_attr_t; }
void lck_grp_attr_setdefault(lck_grp_attr_t* attr) { attr->is_default = true; }
void lck_grp_attr_free(lck_grp_attr_t* attr) { delete attr; }
lck_grp_t* lck_grp_alloc_init(const char* name, lck_grp_attr_t*) {
  auto* g = new (std::nothrow) lck_grp_t;
  if (g && name) {
    // Copies at most 63 bytes; the zero-filled array supplies the terminator.
    for (size_t i = 0; i + 1 < sizeof(g->name) && name[i]; ++i) g->name[i] = name[i];
  }
  return g;
}
void lck_grp_free(lck_grp_t* grp) { delete grp; }
lck_attr_t* lck_attr_alloc_init() { return new (std::nothrow) lck_attr_t; }
void lck_attr_setdebug(lck_attr_t* attr) { attr->debug = true; }
void lck_attr_free(lck_attr_t* attr) { delete attr; }
lck_rw_t* lck_rw_alloc_init(lck_grp_t*, lck_attr_t*) { return new (std::nothrow) lck_rw_t; }
void lck_rw_free(lck_rw_t* lock, lck_grp_t*) { delete lock; }
void lck_rw_lock_shared(lck_rw_t* lock) { lock->m.lock_shared(); }
void lck_rw_unlock_shared(lck_rw_t* lock) { lock->m.unlock_shared(); }
void lck_rw_lock_exclusive(lck_rw_t* lock) { lock->m.lock(); }
void lck_rw_unlock_exclusive(lck_rw_t* lock) { lock->m.unlock(); }

namespace {

// The sleep queue: a list of waiters per bucket of channel addresses. One
// lock per bucket keeps unrelated channels from contending.
struct Waiter {
  void* chan;
  bool woken = false;
  std::condition_variable cv;
  Waiter* next = nullptr;
};

struct Bucket {
  std::mutex mu;
  Waiter* head = nullptr;
};

constexpr size_t kBuckets = 64;

Bucket& BucketFor(void* chan) {
  static Bucket buckets[kBuckets];
  auto h = reinterpret_cast<uintptr_t>(chan);
  h ^= h >> 17;
  h *= 0x9E3779B97F4A7C15ull;
  // The shift keeps the top six bits of the 64-bit product, a value from 0 to 63, so with 64
  // buckets the modulo changes nothing.
  return buckets[(h >> 58) % kBuckets];
}

void Unlink(Bucket& b, Waiter* w) {
  // p holds the address of the link rather than the node, so removing the head needs no special
  // case.
  for (Waiter** p = &b.head; *p; p = &(*p)->next) {
    if (*p == w) {
      *p = w->next;
      return;
    }
  }
}

}  // namespace

int msleep(void* chan, lck_mtx_t* mtx, int pri, const char* /*wmesg*/, const struct timespec* ts) {
  Bucket& b = BucketFor(chan);
  Waiter w;
  w.chan = chan;
  std::unique_lock<std::mutex> bl(b.mu);
  w.next = b.head;
  b.head = &w;
  // The bucket is still locked here, so a wakeup from the next holder of mtx blocks until the wait
  // below releases it.
  if (mtx) mtx->m.unlock();
  if (ts) {
    auto kernel = std::chrono::seconds(ts->tv_sec) + std::chrono::nanoseconds(ts->tv_nsec);
    // The time-out is in kernel time: at clock rate 100, five seconds become 50 ms of real
    // waiting.
    auto deadline = std::chrono::steady_clock::now() + KernelToReal(kernel);
    w.cv.wait_until(bl, deadline, [&] { return w.woken; });
  } else {
    w.cv.wait(bl, [&] { return w.woken; });
  }
  bool woken = w.woken;
  // wakeup unlinks what it wakes, so only a timed-out waiter is still queued. It must come out
  // before this stack frame ends.
  if (!woken) Unlink(b, &w);
  // Release the bucket before re-taking mtx; otherwise a thread that holds mtx and calls wakeup
  // would deadlock with this one.
  bl.unlock();
  if (mtx && !(pri & PDROP)) mtx->m.lock();
  return woken ? 0 : KERN_EWOULDBLOCK;
}

void wakeup(void* chan) {
  Bucket& b = BucketFor(chan);
  std::lock_guard<std::mutex> bl(b.mu);
  for (Waiter** p = &b.head; *p;) {
    Waiter* w = *p;
    if (w->chan == chan) {
      *p = w->next;
      w->woken = true;
      // Notifying under the bucket lock keeps w alive, since the sleeper cannot return until that
      // lock is free.
      w->cv.notify_one();
    } else {
      p = &w->next;
    }
  }
}

int32_t OSIncrementAtomic(volatile int32_t* value) {
  return __atomic_fetch_add(value, 1, __ATOMIC_SEQ_CST);
}
int32_t OSDecrementAtomic(volatile int32_t* value) {
  return __atomic_fetch_sub(value, 1, __ATOMIC_SEQ_CST);
}
uint32_t OSBitOrAtomic(uint32_t mask, volatile uint32_t* value) {
  return __atomic_fetch_or(value, mask, __ATOMIC_SEQ_CST);
}
uint32_t OSBitAndAtomic(uint32_t mask, volatile uint32_t* value) {
  return __atomic_fetch_and(value, mask, __ATOMIC_SEQ_CST);
}
bool OSCompareAndSwap(uint32_t old_value, uint32_t new_value, volatile uint32_t* value) {
  // old_value is a local copy, so on failure the value found is not passed back to the caller.
  return __atomic_compare_exchange_n(value, &old_value, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

}  // namespace kpi
