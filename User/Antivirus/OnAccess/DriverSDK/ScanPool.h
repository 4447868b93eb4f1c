// The scan worker pool: the reader appends request records, a fixed set of
// worker threads takes them in order and runs the work function on each.
// The list is bounded so that a flood of requests from the kernel cannot
// grow memory without limit; a full pool refuses at once and the caller
// answers "no verdict".
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"

namespace qx::hastrel {

class ScanPool {
 public:
  using Work = std::function<void(uint32_t worker, const VnodeWatcherData_3_& record)>;
  // worker index, flags (0x1000000 after a stop request, 0x1000100 otherwise)
  using WorkerHook = std::function<void(uint32_t worker, uint32_t flags)>;

  static constexpr uint32_t kDefaultThreads = 7;
  static constexpr uint32_t kMaxThreads = 32;
  static constexpr size_t kDefaultCapacity = 4096;
  static constexpr size_t kStackSize = 0x800000;  // room for the host's scanning code

  // Starts the workers: 0 threads means 7, more than 32 means 32. Workers
  // that cannot be started are left out; threads() tells how many run.
  ScanPool(uint32_t threads, Work work, WorkerHook init, WorkerHook finalize, size_t capacity = kDefaultCapacity);
  // Stops: workers finish the record in hand and are joined; records still
  // queued are dropped without a verdict.
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  enum class AddResult { kAdded, kFull, kStopped };
  AddResult Add(const VnodeWatcherData_3_& record);
  uint32_t threads() const { return static_cast<uint32_t>(threads_.size()); }
  size_t queued();

 private:
  struct Slot {
    ScanPool* pool;
    uint32_t index;
  };
  static void* Run(void* slot);
  void WorkerLoop(uint32_t index);

  Work work_;
  WorkerHook init_, finalize_;
  size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<std::unique_ptr<VnodeWatcherData_3_>> records_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<pthread_t> threads_;  // last: joined by the destructor
};

}  // namespace qx::hastrel
