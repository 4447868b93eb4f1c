// Cancellation context: a shared flag with callbacks, passed to every
// blocking call so that a stop reaches it promptly. Children are cancelled
// with their parent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace tavro::base {

class Context {
 public:
  // A context that is never cancelled unless Cancel is called on it.
  Context();

  static Context Background() { return Context(); }
  // A child: cancelled by its own Cancel or by the parent's.
  static Context WithCancel(const Context& parent);

  void Cancel() const;
  bool Cancelled() const;
  // ErrCancelled() once cancelled, else nil.
  Error Err() const;

  // Runs `fn` once when the context is cancelled (at once when it already
  // is). The returned id removes it with RemoveOnCancel. Callbacks run on
  // the cancelling thread and must not block.
  uint64_t OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(uint64_t id) const;

  // Blocks until cancelled; WaitFor returns true when cancelled before `d`.
  void Wait() const;
  bool WaitFor(std::chrono::nanoseconds d) const;

 private:
  struct State {
    std::mutex mu;
    // Held while callbacks run, so RemoveOnCancel can wait for a callback
    // that is running and the callback never outlives its owner.
    std::recursive_mutex run_mu;
    std::condition_variable cv;
    bool cancelled = false;
    uint64_t next_id = 1;
    std::map<uint64_t, std::function<void()>> callbacks;
    // Registration on the parent, removed when this state goes away so a
    // long-lived parent does not collect callbacks of finished children.
    std::weak_ptr<State> parent;
    uint64_t parent_id = 0;
    ~State();
  };
  std::shared_ptr<State> state_;
};

// Registers a cancellation callback for the lifetime of a scope.
class CancelHook {
 public:
  CancelHook(const Context* ctx, std::function<void()> fn)
      : ctx_(ctx), id_(ctx ? ctx->OnCancel(std::move(fn)) : 0) {}
  ~CancelHook() {
    if (ctx_) ctx_->RemoveOnCancel(id_);
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  const Context* ctx_;
  uint64_t id_;
};

}  // namespace tavro::base
