/*
 * Each worker loops on the shared channel until Receive yields nothing, so closing the channel
 * ends the threads and lets the joins return.
 */
#include "base/thread_pool.h"

namespace tavro::base {

ThreadPool::ThreadPool(size_t workers, size_t queue) : tasks_(queue == 0 ? 1 : queue) {
  threads_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) {
    threads_.emplace_back([this] {
      while (auto task = tasks_.Receive()) (*task)();
    });
  }
}

ThreadPool::~ThreadPool() { Close(); }

bool ThreadPool::Submit(std::function<void()> task, const Context* ctx) {
  return tasks_.Send(std::move(task), ctx);
}

bool ThreadPool::TrySubmit(std::function<void()> task) { return tasks_.TrySend(std::move(task)); }

void ThreadPool::Close() {
  tasks_.Close();
  for (auto& t : threads_) {
    // A joined thread is not joinable, so the destructor can repeat an explicit Close.
    if (t.joinable()) t.join();
  }
}

}  // namespace tavro::base
