// Go-style channels: rendezvous (capacity 0) or bounded, closable, with
// blocking calls that also wake on cancellation, and a wait over two.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <variant>

#include "base/context.h"

namespace tavro::base {

namespace internal {
// Wakes a waiter that watches several channels at once.
struct Notifier {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t generation = 0;
  void Notify() {
    {
      std::lock_guard<std::mutex> lock(mu);
      ++generation;
    }
    cv.notify_all();
  }
};
}  // namespace internal

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until the value is taken (rendezvous) or queued (bounded).
  // False when the channel is closed or `ctx` is cancelled first; the value
  // is then dropped.
  bool Send(T value, const Context* ctx = nullptr) {
    // The hook comes first: it may run at once and takes the lock itself.
    CancelHook hook(ctx, [this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    if (capacity_ > 0) {
      cv_.wait(lock, [&] { return closed_ || queue_.size() < capacity_ || IsCancelled(ctx); });
      if (closed_ || IsCancelled(ctx)) return false;
      queue_.push_back({next_seq_++, std::move(value)});
      NotifyLocked();
      return true;
    }
    if (closed_ || IsCancelled(ctx)) return false;
    uint64_t seq = next_seq_++;
    queue_.push_back({seq, std::move(value)});
    NotifyLocked();
    cv_.wait(lock, [&] { return taken_.count(seq) || closed_ || IsCancelled(ctx); });
    if (taken_.erase(seq)) return true;
    RemoveLocked(seq);
    return false;
  }

  // Sends without waiting: a free slot, or a receiver already waiting.
  bool TrySend(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    if (capacity_ > 0 ? queue_.size() >= capacity_ : waiting_receivers_ <= queue_.size()) return false;
    uint64_t seq = next_seq_++;
    queue_.push_back({seq, std::move(value)});
    if (capacity_ == 0) fire_and_forget_.insert(seq);
    NotifyLocked();
    return true;
  }

  // The next value; nullopt once closed and drained, or when cancelled.
  std::optional<T> Receive(const Context* ctx = nullptr) {
    // The hook comes first: it may run at once and takes the lock itself.
    CancelHook hook(ctx, [this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_receivers_;
    NotifyLocked();
    cv_.wait(lock, [&] { return !queue_.empty() || closed_ || IsCancelled(ctx); });
    --waiting_receivers_;
    if (queue_.empty() || IsCancelled(ctx)) return std::nullopt;
    return TakeLocked();
  }

  // Like Receive, giving up after `d`.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds d, const Context* ctx = nullptr) {
    // The hook comes first: it may run at once and takes the lock itself.
    CancelHook hook(ctx, [this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_receivers_;
    NotifyLocked();
    cv_.wait_for(lock, d, [&] { return !queue_.empty() || closed_ || IsCancelled(ctx); });
    --waiting_receivers_;
    if (queue_.empty() || IsCancelled(ctx)) return std::nullopt;
    return TakeLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return std::nullopt;
    return TakeLocked();
  }

  // Wakes every sender and receiver; queued values can still be received.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
      NotifyLocked();
    }
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }
  // Closed and nothing left to receive.
  bool Drained() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_ && queue_.empty();
  }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return queue_.size();
  }

  // For Select: observers are told of every change.
  void AddObserver(internal::Notifier* n) {
    std::lock_guard<std::mutex> lock(mu_);
    observers_.insert(n);
    ++waiting_receivers_;
  }
  void RemoveObserver(internal::Notifier* n) {
    std::lock_guard<std::mutex> lock(mu_);
    observers_.erase(n);
    --waiting_receivers_;
  }

 private:
  struct Item {
    uint64_t seq;
    T value;
  };

  static bool IsCancelled(const Context* ctx) { return ctx && ctx->Cancelled(); }

  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  void NotifyLocked() {
    cv_.notify_all();
    for (auto* n : observers_) n->Notify();
  }
  T TakeLocked() {
    Item item = std::move(queue_.front());
    queue_.pop_front();
    if (capacity_ == 0 && !fire_and_forget_.erase(item.seq)) taken_.insert(item.seq);
    NotifyLocked();
    return std::move(item.value);
  }
  void RemoveLocked(uint64_t seq) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->seq == seq) {
        queue_.erase(it);
        return;
      }
    }
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  std::set<uint64_t> taken_;
  std::set<uint64_t> fire_and_forget_;
  std::set<internal::Notifier*> observers_;
  size_t waiting_receivers_ = 0;
  uint64_t next_seq_ = 0;
  bool closed_ = false;
};

// Outcome of Select over two channels: which one delivered (index 0 or 1),
// its value, or that it is closed and drained; index -1 when cancelled.
template <typename A, typename B>
struct Selected {
  int index = -1;
  std::optional<A> a;
  std::optional<B> b;
};

// Waits until either channel has a value or is closed and drained, or until
// `ctx` is cancelled. `a` is preferred when both are ready.
template <typename A, typename B>
Selected<A, B> Select(Channel<A>& a, Channel<B>& b, const Context* ctx = nullptr) {
  internal::Notifier n;
  a.AddObserver(&n);
  b.AddObserver(&n);
  CancelHook hook(ctx, [&n] { n.Notify(); });
  Selected<A, B> out;
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard<std::mutex> lock(n.mu);
      gen = n.generation;
    }
    if (ctx && ctx->Cancelled()) break;
    if ((out.a = a.TryReceive()) || a.Drained()) {
      out.index = 0;
      break;
    }
    if ((out.b = b.TryReceive()) || b.Drained()) {
      out.index = 1;
      break;
    }
    std::unique_lock<std::mutex> lock(n.mu);
    n.cv.wait(lock, [&] { return n.generation != gen; });
  }
  a.RemoveObserver(&n);
  b.RemoveObserver(&n);
  return out;
}

}  // namespace tavro::base
