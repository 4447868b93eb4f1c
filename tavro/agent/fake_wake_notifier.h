// A wake notifier for tests: Wake() runs every registered callback on the
// caller's thread, as the platform runs them on its notification thread.
#pragma once

#include <map>
#include <mutex>

#include "tavro/agent/wake_notifier.h"

namespace tavro::agent {

class FakeWakeNotifier final : public WakeNotifier {
 public:
  void Start() override {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->started = true;
  }
  base::Result<std::unique_ptr<Registration>> Register(std::function<void()> callback) override {
    if (!callback) return base::Error::New("invalid callback");
    std::lock_guard<std::mutex> l(state_->mu);
    if (state_->refuse) return base::Error::New("registration refused");
    const int id = ++state_->next;
    state_->callbacks[id] = std::move(callback);
    return std::unique_ptr<Registration>(std::make_unique<Reg>(state_, id));
  }
  void Close() override {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->closed = true;
  }

  // Calls every registered callback once; returns how many ran.
  int Wake() {
    std::map<int, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> l(state_->mu);
      cbs = state_->callbacks;
    }
    for (auto& [id, cb] : cbs) cb();
    return static_cast<int>(cbs.size());
  }
  void RefuseRegistration() {
    std::lock_guard<std::mutex> l(state_->mu);
    state_->refuse = true;
  }
  int Registered() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return static_cast<int>(state_->callbacks.size());
  }
  bool Started() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->started;
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(state_->mu);
    return state_->closed;
  }

 private:
  // Shared with the registrations, which may outlive the notifier.
  struct State {
    mutable std::mutex mu;
    std::map<int, std::function<void()>> callbacks;
    int next = 0;
    bool refuse = false;
    bool started = false;
    bool closed = false;
  };
  class Reg final : public Registration {
   public:
    Reg(std::shared_ptr<State> st, int id) : st_(std::move(st)), id_(id) {}
    ~Reg() override { Close(); }
    void Close() override {
      std::lock_guard<std::mutex> l(st_->mu);
      st_->callbacks.erase(id_);
    }

   private:
    std::shared_ptr<State> st_;
    int id_;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tavro::agent
