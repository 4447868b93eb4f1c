// A queue fed by a producer thread that the stream owns: the producer runs
// until it has handed over everything or the stream is cancelled, and the
// stream's destructor cancels it and joins the thread, so a consumer that
// stops reading never leaves a producer blocked.
#pragma once

#include <functional>
#include <optional>
#include <thread>

#include "core/base/channel.h"
#include "core/base/context.h"

namespace tavro::platform {

template <typename T>
class Stream {
 public:
  // `produce` sends on the channel with the stream's context (a child of
  // `parent`), so every send wakes on cancellation; the channel is closed
  // when `produce` returns.
  using Producer = std::function<void(const base::Context& ctx, base::Channel<T>& out)>;

  Stream(const base::Context& parent, Producer produce) : ctx_(base::Context::WithCancel(parent)) {
    thread_ = std::thread([this, produce = std::move(produce)] {
      produce(ctx_, channel_);
      channel_.Close();
    });
  }
  ~Stream() {
    ctx_.Cancel();
    thread_.join();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The next value; nullopt once the producer has finished and everything
  // was taken (or when `ctx` is cancelled while waiting).
  std::optional<T> Next(const base::Context* ctx = nullptr) { return channel_.Receive(ctx); }
  // Stops the producer; values already handed over stay taken.
  void Cancel() { ctx_.Cancel(); }
  base::Channel<T>& Channel() { return channel_; }

 private:
  base::Context ctx_;
  base::Channel<T> channel_;
  std::thread thread_;
};

}  // namespace tavro::platform
