/*
 * Implements cancellation on a State that copies of a Context share: a flag guarded by mu, a
 * condition variable for waiters and a map of callbacks by id. Cancel sets the flag and empties
 * the map in one locked step, then runs the callbacks with mu released but run_mu held. A child is
 * tied to its parent by such a callback, which cancels the child's state if it still exists.
 */
#include "base/context.h"

#include <vector>

namespace tavro::base {

Context::Context() : state_(std::make_shared<State>()) {}

Context::State::~State() {
  if (auto p = parent.lock()) {
    std::lock_guard<std::mutex> lock(p->mu);
    p->callbacks.erase(parent_id);
  }
}

Context Context::WithCancel(const Context& parent) {
  Context child;
  // The parent keeps only a weak reference: a finished child does not pin
  // its state, and its callback is removed lazily when the parent fires.
  std::weak_ptr<State> weak = child.state_;
  uint64_t id = parent.OnCancel([weak] {
    if (auto s = weak.lock()) {
      Context c;
      c.state_ = s;
      c.Cancel();
    }
  });
  child.state_->parent = parent.state_;
  child.state_->parent_id = id;
  return child;
}

void Context::Cancel() const {
  // Taken before the flag is set, so a RemoveOnCancel that sees the flag blocks until the
  // callbacks have finished. It is recursive so that a callback can itself call RemoveOnCancel on
  // this context.
  std::lock_guard<std::recursive_mutex> run(state_->run_mu);
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  state_->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Cancelled() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cancelled;
}

Error Context::Err() const { return Cancelled() ? ErrCancelled() : Error(); }

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->cancelled) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  // Runs with mu released, so fn can call back into this context. Real ids start at 1, which
  // leaves 0 to mean that nothing was registered.
  fn();
  return 0;
}

void Context::RemoveOnCancel(uint64_t id) const {
  if (id == 0) return;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->callbacks.erase(id) || !state_->cancelled) return;
  }
  // Cancelled and already taken out: it may be running right now.
  std::lock_guard<std::recursive_mutex> run(state_->run_mu);
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled; });
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

}  // namespace tavro::base
