// A closable multi-producer, multi-consumer queue of bounded size. Unlike a
// Channel it never hands a value over in person: Push returns as soon as
// the value is queued. Waiting threads sleep on a condition variable and
// are woken only when there is something for them, so an idle queue costs
// no CPU at all.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace tavro::base {

template <typename T>
class BoundedQueue {
 public:
  // `capacity` 0 is taken as 1.
  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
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
    // Under the lock: once it is released a consumer may take the value and
    // destroy the queue before a late notify ran.
    if (waiting_pop_ > 0) not_empty_.notify_one();
    return true;
  }

  // Blocks while the queue is empty and open; nullopt once closed and drained.
  std::optional<T> Pop() {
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
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    if (waiting_push_ > 0) not_full_.notify_one();
    return out;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  size_t waiting_push_ = 0;
  size_t waiting_pop_ = 0;
  bool closed_ = false;
};

}  // namespace tavro::base
