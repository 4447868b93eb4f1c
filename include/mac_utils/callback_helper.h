// A registry of host callbacks with their context pointers. Calls run
// without the registry's lock on a snapshot; unregistering waits until no
// call of the callback is in progress.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/Varrowin/Varrowin/Trace.h"

template <typename Fn>
class CallbackHelper {
 public:
  virtual ~CallbackHelper() = default;

  // 0 registered (or already present: the first context stays), -1 no name,
  // -2 no function.
  int RegisterCallback(Fn fn, void* context, const char* name) {
    EKT_TRACE("Register [%s], fn[%p], context[%p]", name == nullptr ? "" : name, reinterpret_cast<void*>(fn),
              context);
    if (name == nullptr || *name == 0) return -1;
    if (fn == nullptr) return -2;
    auto item = std::make_shared<CbkItem>();
    item->use_count = 1;
    item->fn = fn;
    item->context = context;
    item->name = name;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!items_.emplace(fn, item).second) {
        EKT_TRACE("Callback already registered [%s], context[%p], cbk[%p]", name, context,
                  reinterpret_cast<void*>(fn));
        return 0;
      }
    }
    _OnRegister(name);
    return 0;
  }

  // 0 once no call of `fn` runs and none will start; -1 when not registered.
  int UnregisterCallback(Fn fn) {
    EKT_TRACE("Unregister [%p]", reinterpret_cast<void*>(fn));
    if (fn == nullptr) return -1;
    std::shared_ptr<CbkItem> item;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = items_.find(fn);
      if (it == items_.end()) return -1;
      item = it->second;
      items_.erase(it);
    }
    item->use_count.fetch_sub(1);
    while (item->use_count.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
  }

  // Calls `invoke(fn, context)` for every callback in address order until
  // it returns false.
  template <typename Invoke>
  void CallAll(Invoke&& invoke) {
    std::vector<std::shared_ptr<CbkItem>> snapshot;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (auto& [fn, item] : items_) {
        item->use_count.fetch_add(1);
        snapshot.push_back(item);
      }
    }
    bool go_on = true;
    for (auto& item : snapshot) {
      if (go_on) go_on = invoke(item->fn, item->context);
      item->use_count.fetch_sub(1);
    }
  }

  size_t Size() {
    std::lock_guard<std::mutex> l(mu_);
    return items_.size();
  }

 protected:
  virtual void _OnRegister(const char*) {}

 private:
  struct CbkItem {
    std::atomic<int> use_count{0};
    Fn fn = nullptr;
    void* context = nullptr;
    std::string name;
  };
  struct ByAddress {
    bool operator()(Fn a, Fn b) const {
      return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
    }
  };
  std::mutex mu_;
  std::map<Fn, std::shared_ptr<CbkItem>, ByAddress> items_;
};
