// The fixed set of workers on which messages are turned into events and
// judged by the host's callbacks. Each worker has its own queue, which it
// prefers, and all serve one shared queue. Destruction discards what is
// still queued, lets running tasks finish and joins.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qx {

// One POSIX thread; must be joined before it is destroyed.
class thread {
 public:
  thread() = default;
  // Stack size -1: the sized path (the larger of the default size, 8192
  // bytes and the process stack soft limit). Throws std::runtime_error.
  thread(int64_t stack_size, std::function<void()> body);
  ~thread();
  thread(thread&& o) noexcept : handle_(o.handle_), started_(o.started_) { o.started_ = false; }
  thread& operator=(thread&&) = delete;
  bool joinable() const { return started_; }
  void join();

  // The stack size the sized path uses; exposed for tests.
  static size_t SizedStack();

 private:
  pthread_t handle_{};
  bool started_ = false;
};

}  // namespace qx

class Poolthread {
 public:
  Poolthread(uint32_t count, bool sized_stacks);
  ~Poolthread();
  Poolthread(const Poolthread&) = delete;
  Poolthread& operator=(const Poolthread&) = delete;

  // index < 0: back of the shared queue; 0 <= index < count: that worker's
  // queue, in front when `front`; otherwise refused.
  bool _Add_Impl(int index, bool front, std::function<void()> task);
  uint32_t Count() const { return count_; }
  // Waits until every queue is empty and no task runs.
  void Drain();

 private:
  void _WorkerFn(uint32_t i);

  const uint32_t count_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::deque<std::function<void()>>> own_;
  std::deque<std::function<void()>> shared_;
  uint32_t busy_ = 0;
  std::condition_variable idle_cv_;
  std::vector<qx::thread> workers_;  // last: they use everything above
};
