// A closable multi-producer, multi-consumer queue of bounded size. Unlike a
// Channel it never hands a value over in person: Push returns as soon as
// the value is queued, and a waiting thread is woken only when there is
// one, so a busy producer and busy consumers pass values without switching
// threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tavro::base {

template <typename T>
class BoundedQueue {
 public:
  // `capacity` 0 is taken as 1. At most `max_spinners` consumers poll at
  // once (see Pop).
  explicit BoundedQueue(size_t capacity, int max_spinners = 1)
      : capacity_(capacity == 0 ? 1 : capacity), max_spinners_(max_spinners < 1 ? 1 : max_spinners) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Blocks while the queue is full. False, dropping the value, once closed.
  bool Push(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    while (items_.size() >= capacity_ && !closed_) {
      ++waiting_push_;
      not_full_.wait(lock);
      --waiting_push_;
    }
    if (closed_) return false;
    items_.push_back(std::move(value));
    ready_.store(true, std::memory_order_release);
    // Spinning consumers take values without being woken; a sleeper is woken
    // for any more. Under the lock: once it is released a consumer may take
    // the value and destroy the queue before a late notify ran.
    if (waiting_pop_ > 0 &&
        items_.size() > static_cast<size_t>(spinners_.load(std::memory_order_relaxed))) {
      not_empty_.notify_one();
    }
    return true;
  }

  // Blocks while the queue is empty and open; nullopt once closed and drained.
  // With `spin`, first polls that long before going to sleep (unless as many
  // consumers as allowed are polling already): a consumer that expects the next value
  // within microseconds saves the producer a wake-up and itself a trip
  // through the scheduler.
  std::optional<T> Pop(std::chrono::nanoseconds spin = std::chrono::nanoseconds(0)) {
    if (spin.count() > 0) Spin(spin);
    std::unique_lock<std::mutex> lock(mu_);
    while (items_.empty() && !closed_) {
      ++waiting_pop_;
      not_empty_.wait(lock);
      --waiting_pop_;
    }
    return TakeLocked(lock);
  }

  // The next value if one is queued, without waiting.
  std::optional<T> TryPop() {
    std::unique_lock<std::mutex> lock(mu_);
    return TakeLocked(lock);
  }

  // Refuses further values and wakes every waiter; queued values can still
  // be taken.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    ready_.store(true, std::memory_order_release);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Closed and nothing left to take.
  bool Drained() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && items_.empty();
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  // Spinners beyond the allowed number would only take CPU from the
  // producer.
  void Spin(std::chrono::nanoseconds spin) {
    if (spinners_.fetch_add(1, std::memory_order_relaxed) >= max_spinners_) {
      spinners_.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    struct Done {
      std::atomic<int>& n;
      ~Done() { n.fetch_sub(1, std::memory_order_relaxed); }
    } done{spinners_};
    const auto until = std::chrono::steady_clock::now() + spin;
    // Yielding, not pausing: on a busy machine the producer may be the
    // thread that needs this CPU.
    for (int i = 0; !ready_.load(std::memory_order_acquire); ++i) {
      std::this_thread::yield();
      if ((i & 7) == 7 && std::chrono::steady_clock::now() >= until) return;
    }
  }

  std::optional<T> TakeLocked(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    ready_.store(closed_ || !items_.empty(), std::memory_order_release);
    if (waiting_push_ > 0) not_full_.notify_one();
    return out;
  }

  const size_t capacity_;
  const int max_spinners_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  // Something to take or closed: what a spinning consumer polls.
  std::atomic<bool> ready_{false};
  std::atomic<int> spinners_{0};
  size_t waiting_push_ = 0;
  size_t waiting_pop_ = 0;
  bool closed_ = false;
};

}  // namespace tavro::base
