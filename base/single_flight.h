// One call per key at a time: a caller that asks for a key whose call is
// running waits for that call and receives its result instead of running
// another. Every caller learns whether the result was shared, so callers
// can count how much work the sharing saved.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tavro::base {

template <typename V, typename K = std::string>
class SingleFlight {
 public:
  struct Outcome {
    V value;
    bool shared = false;  // more than one caller received this value
  };

  // Runs `fn` unless a call for `key` is running, in which case waits for
  // that call. `fn` runs on the calling thread without any lock held.
  Outcome Do(const K& key, const std::function<V()>& fn) {
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->waiters;
      call->cv.wait(lock, [&] { return call->value.has_value(); });
      return Outcome{*call->value, true};
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();
    std::optional<V> value;
    try {
      value.emplace(fn());
    } catch (...) {
      // Waiters must not hang on a call that threw: they get a value-built
      // default and the exception goes to the caller that ran it.
      Finish(key, call, V{});
      throw;
    }
    const bool shared = Finish(key, call, *value);
    return Outcome{std::move(*value), shared};
  }

  // Callers waiting for the running call of `key` (0 when none runs).
  int Waiting(const K& key) {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiters;
  }

 private:
  struct Call {
    std::condition_variable cv;
    std::optional<V> value;
    int waiters = 0;
  };

  bool Finish(const K& key, const std::shared_ptr<Call>& call, const V& value) {
    std::lock_guard lock(mu_);
    call->value.emplace(value);
    calls_.erase(key);
    call->cv.notify_all();
    return call->waiters > 0;
  }

  std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<Call>> calls_;
};

}  // namespace tavro::base
