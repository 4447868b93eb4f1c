// One input of one value, delivered by a single worker to every registered
// listener channel in turn, waiting until each listener has taken it.
// Register and Unregister are served by the same worker between deliveries,
// so a listener never sees half of a delivery round.
#pragma once

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include "base/channel.h"

namespace tavro::base {

template <typename T>
class Broadcaster {
 public:
  Broadcaster() : worker_([this] { Run(); }) {}
  ~Broadcaster() { Close(); }
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Hands `value` to the input, waiting only while the input is full. False
  // once closed or when `ctx` is cancelled first.
  bool Submit(T value, const Context* ctx = nullptr) {
    CancelHook hook(ctx, [this] {
      std::lock_guard<std::mutex> l(mu_);
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !input_.has_value() || (ctx && ctx->Cancelled()); });
    if (closed_ || (ctx && ctx->Cancelled())) return false;
    input_.emplace(std::move(value));
    cv_.notify_all();
    return true;
  }

  // Adds `listener`; returns once the worker has taken the request. The
  // caller must keep draining the channel until Unregister returns.
  void Register(Channel<T>* listener) { Request(listener, true); }

  // Removes `listener`; returns once the worker has taken the request. A
  // delivery waiting on this listener is abandoned, so unregistering never
  // deadlocks even when the listener has stopped draining.
  void Unregister(Channel<T>* listener) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& l : listeners_) {
        if (l.ch == listener) l.leaving.Cancel();
      }
    }
    Request(listener, false);
  }

  // Ends the worker; a delivery in progress is abandoned. Listener channels
  // are never closed by the broadcaster.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_) return;
      closed_ = true;
      closing_.Cancel();
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }

  size_t Listeners() {
    std::lock_guard<std::mutex> lock(mu_);
    return listeners_.size();
  }

 private:
  struct Listener {
    Channel<T>* ch;
    Context leaving;
  };
  struct Req {
    Channel<T>* ch;
    bool add;
    bool done = false;
  };

  void Request(Channel<T>* ch, bool add) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_) return;
    Req req{ch, add};
    requests_.push_back(&req);
    cv_.notify_all();
    cv_.wait(lock, [&] { return req.done; });
  }

  // Serves queued requests; called with the lock held.
  void ServeRequests() {
    while (!requests_.empty()) {
      Req* r = requests_.front();
      requests_.pop_front();
      if (r->add) {
        listeners_.push_back(Listener{r->ch, Context::WithCancel(closing_)});
      } else {
        listeners_.remove_if([&](const Listener& l) { return l.ch == r->ch; });
      }
      r->done = true;
    }
    cv_.notify_all();
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return closed_ || input_.has_value() || !requests_.empty(); });
      ServeRequests();
      if (closed_) break;
      if (!input_.has_value()) continue;
      T value = std::move(*input_);
      input_.reset();
      cv_.notify_all();
      // Deliver outside the lock so Submit, Register and Unregister can
      // queue while a listener is slow. The list is changed only by this
      // thread, so iterating it unlocked is safe.
      std::vector<std::pair<Channel<T>*, Context>> targets;
      for (auto& l : listeners_) targets.emplace_back(l.ch, l.leaving);
      lock.unlock();
      for (auto& [ch, leaving] : targets) ch->Send(value, &leaving);
      lock.lock();
    }
    // Release callers still waiting on a request.
    for (Req* r : requests_) r->done = true;
    requests_.clear();
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> input_;
  std::deque<Req*> requests_;
  std::list<Listener> listeners_;
  Context closing_;
  bool closed_ = false;
  std::thread worker_;
};

}  // namespace tavro::base
