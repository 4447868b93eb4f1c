/*
 * Implements the event with a mutex, a condition variable, a kept-signal flag and a count of
 * waiters. SignalBase wakes waiters if there are some and otherwise sets the flag; WaitBase uses
 * up the flag or blocks. Both fields are read and changed only with the mutex held.
 */
#include "User/Antivirus/OnAccess/DriverSDK/QXEvent.h"

#include <cerrno>

namespace qx::hastrel {

QXEvent::QXEvent() {
  pthread_condattr_t attr;
  init_error_ = pthread_condattr_init(&attr);
  if (init_error_ != 0) return;
  // Relative time-outs must not move with the wall clock.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  init_error_ = pthread_cond_init(&cond_, &attr);
  pthread_condattr_destroy(&attr);
  if (init_error_ != 0) return;
  init_error_ = pthread_mutex_init(&mutex_, nullptr);
  // Undoes the condition by hand, because the destructor skips both objects when init_error_ is
  // set.
  if (init_error_ != 0) pthread_cond_destroy(&cond_);
}

QXEvent::~QXEvent() {
  if (init_error_ != 0) return;
  pthread_mutex_destroy(&mutex_);
  pthread_cond_destroy(&cond_);
}

int QXEvent::Lock() { return init_error_ != 0 ? init_error_ : pthread_mutex_lock(&mutex_); }

int QXEvent::UnLock() { return init_error_ != 0 ? init_error_ : pthread_mutex_unlock(&mutex_); }

int QXEvent::SignalBase(bool all, bool lock_it) {
  if (lock_it) {
    int err = Lock();
    if (err != 0) return err;
  }
  int err = 0;
  if (waiting_ != 0) {
    signalled_ = 0;
    err = all ? pthread_cond_broadcast(&cond_) : pthread_cond_signal(&cond_);
  } else {
    signalled_ = 1;
  }
  if (lock_it) {
    int unlock = UnLock();
    if (err == 0) err = unlock;
  }
  return err;
}

int QXEvent::WaitBase(bool lock_it, const timespec* relative) {
  if (lock_it) {
    int err = Lock();
    if (err != 0) return err;
  }
  int err = 0;
  if (!signalled_) {
    ++waiting_;
    if (relative == nullptr) {
      err = pthread_cond_wait(&cond_, &mutex_);
    } else {
      timespec deadline;
      clock_gettime(CLOCK_MONOTONIC, &deadline);
      deadline.tv_sec += relative->tv_sec;
      deadline.tv_nsec += relative->tv_nsec;
      // Carries whole seconds over, since timedwait rejects nanoseconds of a full second or more:
      // 980 ms plus 50 ms becomes one second and 30 ms.
      deadline.tv_sec += deadline.tv_nsec / 1000000000;
      deadline.tv_nsec %= 1000000000;
      err = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
    }
    --waiting_;
  }
  // Cleared on every path, a time-out included, so one kept signal serves one wait.
  signalled_ = 0;
  if (lock_it) {
    int unlock = UnLock();
    if (err == 0) err = unlock;
  }
  return err;
}

uint32_t QXEvent::signalled() {
  Lock();
  uint32_t v = signalled_;
  UnLock();
  return v;
}

uint32_t QXEvent::waiting() {
  Lock();
  uint32_t v = waiting_;
  UnLock();
  return v;
}

}  // namespace qx::hastrel
