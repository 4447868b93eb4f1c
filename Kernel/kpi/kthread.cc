/*
 * Runs kernel threads on std::thread and keeps a record of each in one registry until it is
 * joined. A thread sets done after its function returns; the next start reaps such records, and
 * JoinAll takes the rest.
 */
#include "Kernel/kpi/kthread.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace kpi {

struct KThread {
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> terminating{false};
};

namespace {

struct Registry {
  std::mutex mu;
  std::list<std::unique_ptr<KThread>> threads;
  std::atomic<bool> fail_next{false};
  ~Registry() { JoinAll(); }

  // Moves the list out before joining, because a thread being joined may itself start another and
  // needs the mutex. Such a late thread lands in the emptied list and waits for a later join.
  void JoinAll() {
    std::list<std::unique_ptr<KThread>> all;
    {
      std::lock_guard<std::mutex> l(mu);
      all.swap(threads);
    }
    for (auto& t : all) {
      if (t->thread.joinable()) t->thread.join();
    }
  }
};

Registry& Reg() {
  static Registry r;
  return r;
}

// Stays null on threads that kernel_thread_start did not create.
thread_local KThread* t_self = nullptr;

}  // namespace

kern_return_t kernel_thread_start(thread_continue_t fn, void* parameter, thread_t* out) {
  Registry& r = Reg();
  if (r.fail_next.exchange(false)) return KERN_FAILURE;
  std::list<std::unique_ptr<KThread>> finished;
  std::lock_guard<std::mutex> l(r.mu);
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    if ((*it)->done.load()) {
      // Reaping frees the record, so a thread_t must not be used once its thread has finished.
      finished.push_back(std::move(*it));
      it = r.threads.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& t : finished) t->thread.join();
  auto t = std::make_unique<KThread>();
  KThread* raw = t.get();
  try {
    raw->thread = std::thread([raw, fn, parameter] {
      t_self = raw;
      fn(parameter, 0);
      raw->done.store(true);
    });
  } catch (...) {
    return KERN_FAILURE;
  }
  r.threads.push_back(std::move(t));
  if (out) *out = raw;
  return KERN_SUCCESS;
}

void thread_deallocate(thread_t) {}

thread_t current_thread() { return t_self; }

void thread_terminate(thread_t thread) {
  if (thread) thread->terminating.store(true);
}

void JoinKernelThreads() { Reg().JoinAll(); }

void FailNextKernelThreadStart() { Reg().fail_next.store(true); }

}  // namespace kpi
