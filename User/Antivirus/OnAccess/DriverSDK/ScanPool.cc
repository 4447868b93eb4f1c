/*
 * Runs a fixed set of worker threads over a bounded queue of records. Add copies a record into the
 * queue and wakes one worker, which takes the oldest and works on it outside the lock. The
 * destructor sets stopping_, wakes the workers and joins them.
 */
#include "User/Antivirus/OnAccess/DriverSDK/ScanPool.h"

#include <algorithm>
#include <cerrno>

#include "User/Antivirus/OnAccess/DriverSDK/Singleton.h"

namespace qx::hastrel {

ScanPool::ScanPool(uint32_t threads, Work work, WorkerHook init, WorkerHook finalize, size_t capacity)
    : work_(std::move(work)), init_(std::move(init)), finalize_(std::move(finalize)), capacity_(capacity) {
  if (threads == 0) threads = kDefaultThreads;
  threads = std::min(threads, kMaxThreads);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  for (uint32_t i = 0; i < threads; ++i) {
    // The thread keeps a raw pointer to its slot, so the slot lives on the heap and stays put when
    // slots_ grows. The index counts started threads, so a failed creation leaves no gap.
    auto slot = std::make_unique<Slot>(Slot{this, static_cast<uint32_t>(threads_.size())});
    pthread_t t;
    if (pthread_create(&t, &attr, &ScanPool::Run, slot.get()) != 0) continue;
    slots_.push_back(std::move(slot));
    threads_.push_back(t);
  }
  pthread_attr_destroy(&attr);
}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (pthread_t t : threads_) {
    int err = pthread_join(t, nullptr);
    if (err != 0 && err != ESRCH) Log(kError, "ScanPool_Sto_pthread_joi_: %d\n", err);
  }
}

void* ScanPool::Run(void* arg) {
  auto* slot = static_cast<Slot*>(arg);
  slot->pool->WorkerLoop(slot->index);
  return nullptr;
}

void ScanPool::WorkerLoop(uint32_t index) {
  if (init_) init_(index, 0x1000000);
  for (;;) {
    std::unique_ptr<VnodeWatcherData_3_> record;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !records_.empty(); });
      // Tested before the queue, so records still waiting at shutdown are not worked on.
      if (stopping_) break;
      record = std::move(records_.front());
      records_.pop_front();
    }
    work_(index, *record);
  }
  if (finalize_) finalize_(index, 0x1000000);
}

ScanPool::AddResult ScanPool::Add(const VnodeWatcherData_3_& record) {
  std::unique_lock lock(mu_);
  if (stopping_) return AddResult::kStopped;
  if (records_.size() >= capacity_) return AddResult::kFull;
  records_.push_back(std::make_unique<VnodeWatcherData_3_>(record));
  // Unlocking first lets the woken worker take the mutex without waiting for this thread.
  lock.unlock();
  cv_.notify_one();
  return AddResult::kAdded;
}

size_t ScanPool::queued() {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace qx::hastrel
