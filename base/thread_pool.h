// A fixed set of worker threads taking tasks from one queue. Close (or the
// destructor) stops accepting work, lets queued tasks finish and joins.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace tavro::base {

class ThreadPool {
 public:
  // `queue` bounds the waiting tasks; Submit blocks while it is full.
  explicit ThreadPool(size_t workers, size_t queue = 1024);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // False when the pool is closed or `ctx` is cancelled before the task was
  // queued.
  bool Submit(std::function<void()> task, const Context* ctx = nullptr);
  // Queues `task` only when there is room now; false (the task dropped)
  // when the queue is full or the pool closed. For callers that must never
  // wait on the pool.
  bool TrySubmit(std::function<void()> task);
  void Close();
  size_t Size() const { return threads_.size(); }

 private:
  Channel<std::function<void()>> tasks_;
  std::vector<std::jthread> threads_;
};

}  // namespace tavro::base
