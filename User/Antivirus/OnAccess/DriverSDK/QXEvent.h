// An auto-reset event: a signal given while nobody waits is kept for the
// next wait, a signal given to waiters wakes them and is used up. The pool
// and the reader's restart wait use it with their own predicate, re-tested
// after every wake-up, because a wait is not repeated after a spurious one.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <ctime>

namespace qx::hastrel {

class QXEvent {
 public:
  QXEvent();
  ~QXEvent();
  QXEvent(const QXEvent&) = delete;
  QXEvent& operator=(const QXEvent&) = delete;

  // 0 when the mutex and condition were made; every other call is refused
  // with this code otherwise.
  int init_error() const { return init_error_; }

  // Every call answers 0 or the first error of the underlying calls.
  // `lock_it`: take the event's mutex before and release it after; without
  // it the caller already holds the mutex.
  int Lock();
  int UnLock();
  int Signal(bool lock_it) { return SignalBase(false, lock_it); }
  int SignalAll(bool lock_it) { return SignalBase(true, lock_it); }
  int SignalBase(bool all, bool lock_it);
  int Wait(bool lock_it) { return WaitBase(lock_it, nullptr); }
  // ETIMEDOUT when the time passed without a signal.
  int WaitWithTimeout(bool lock_it, const timespec& relative) { return WaitBase(lock_it, &relative); }
  int WaitBase(bool lock_it, const timespec* relative);

  // For tests: the signalled flag and the number of waiting threads, read
  // under the mutex.
  uint32_t signalled();
  uint32_t waiting();

 private:
  uint32_t signalled_ = 0;
  uint32_t waiting_ = 0;
  pthread_cond_t cond_;
  pthread_mutex_t mutex_;
  int init_error_ = 0;
};

}  // namespace qx::hastrel
