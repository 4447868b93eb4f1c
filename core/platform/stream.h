// A queue fed by a producer thread that the stream owns (or filled at once
// when everything is known up front): the producer runs
// until it has handed over everything or the stream is cancelled, and the
// stream's destructor cancels it and joins the thread, so a consumer that
// stops reading never leaves a producer blocked.
//
// Values travel in batches through a queue of a few batches, so producer
// and consumer meet once per batch, not once per value; a slow consumer
// still holds the producer back once the queue is full. Cancellation is
// watched by one hook for the stream's whole life (it closes the queue),
// not by every send and receive.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <functional>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/bounded_queue.h"
#include "base/context.h"

namespace tavro::platform {

template <typename T>
class Stream {
 public:
  // The producer's side of the queue. Send batches values and passes a
  // batch on when it is full; Flush passes on what is pending. A Sink
  // belongs to one thread; a producer that runs several threads gives each
  // its own (NewSink).
  class Sink {
   public:
    Sink(Stream& stream, size_t batch) : stream_(&stream), batch_(batch == 0 ? 1 : batch) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    ~Sink() { Flush(); }

    // False once the stream is cancelled or dropped: stop producing.
    bool Send(T value) {
      pending_.push_back(std::move(value));
      if (pending_.size() >= batch_) return Flush();
      return !Cancelled();
    }
    bool Flush() {
      if (pending_.empty()) return !Cancelled();
      std::vector<T> out;
      out.swap(pending_);
      pending_.reserve(batch_);
      return stream_->queue_.Push(std::move(out));
    }
    // Another sink on the same stream, for a producer's helper thread.
    std::unique_ptr<Sink> Fork() const { return std::make_unique<Sink>(*stream_, batch_); }
    // Cheap enough to ask for every value.
    bool Cancelled() const { return stream_->cancelled_.load(std::memory_order_acquire); }

   private:
    Stream* stream_;
    size_t batch_;
    std::vector<T> pending_;
  };

  // `produce` runs on the stream's thread with the stream's context (a
  // child of `parent`); the queue is closed when it returns. Values are
  // passed on in batches of at most `batch`, at most `depth` batches ahead
  // of the consumer.
  using Producer = std::function<void(const base::Context& ctx, Sink& out)>;

  Stream(const base::Context& parent, Producer produce, size_t batch = 64, size_t depth = 4)
      : ctx_(base::Context::WithCancel(parent)), batch_(batch), queue_(depth) {
    hook_ = ctx_.OnCancel([this] {
      cancelled_.store(true, std::memory_order_release);
      queue_.Close();
    });
    thread_ = std::thread([this, produce = std::move(produce)] {
      {
        Sink sink(*this, batch_);
        produce(ctx_, sink);
      }
      queue_.Close();
    });
  }
  // A stream of values known at once: no producer thread, already closed.
  // Cancelling it drops what was not taken yet.
  explicit Stream(std::vector<T> values)
      : ctx_(base::Context::WithCancel(base::Context::Background())), batch_(values.size()), queue_(1) {
    hook_ = ctx_.OnCancel([this] {
      cancelled_.store(true, std::memory_order_release);
      queue_.Close();
    });
    if (!values.empty()) queue_.Push(std::move(values));
    queue_.Close();
  }
  ~Stream() {
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    ctx_.RemoveOnCancel(hook_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next value; nullopt once the producer has finished and everything
  // was taken, and at once after a cancellation.
  std::optional<T> Next() {
    if (pos_ == current_.size()) {
      current_.clear();
      pos_ = 0;
      auto b = queue_.Pop();
      while (b && b->empty()) b = queue_.Pop();
      if (!b) return std::nullopt;
      current_ = std::move(*b);
    }
    if (cancelled_.load(std::memory_order_acquire)) return std::nullopt;
    return std::move(current_[pos_++]);
  }
  // Stops the producer; values not yet taken are dropped.
  void Cancel() { ctx_.Cancel(); }
  // Nothing more will come: the producer has finished and everything was
  // taken, or the stream was cancelled.
  bool Drained() const {
    if (cancelled_.load(std::memory_order_acquire)) return queue_.Closed();
    return queue_.Drained() && pos_ == current_.size();
  }

 private:
  base::Context ctx_;
  const size_t batch_;
  std::atomic<bool> cancelled_{false};
  base::BoundedQueue<std::vector<T>> queue_;
  uint64_t hook_ = 0;
  // The batch being handed out, consumer side only.
  std::vector<T> current_;
  size_t pos_ = 0;
  std::thread thread_;
};

}  // namespace tavro::platform
