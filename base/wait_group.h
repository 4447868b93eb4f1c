// Counts outstanding work; Wait blocks until the count returns to zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavro::base {

// A counter under a mutex with a condition variable: waiters wake once the count is zero or below.
// Call Add before handing work out, because Wait returns at once while the count is still zero.
class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // False when the count is still above zero after `d`.
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tavro::base
