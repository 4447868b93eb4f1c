// The registry through which log settings reach the log contexts of the
// reader (kind 1) and the workers (kind 2). A walk holds the registry mutex
// from its first to its last step; callers walk while holding the driver
// mutex, so the order is driver mutex, shared lock, registry mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>

#include "User/Antivirus/OnAccess/DriverSDK/QXAsl.h"

namespace qx::hastrel {

class ThreadRegistry {
 public:
  static constexpr uint32_t kReader = 1;
  static constexpr uint32_t kWorker = 2;

  void AddThread(uint32_t kind, QXAsl* context);
  // Removes the first entry equal to `context`; an absent one changes nothing.
  void RemoveThread(uint32_t kind, QXAsl* context);
  // Every context in kind order and, within a kind, in the order of adding.
  void ForEach(const std::function<void(QXAsl*)>& fn);
  size_t size();

 private:
  std::mutex mu_;
  std::map<uint32_t, std::list<QXAsl*>> kinds_;
};

}  // namespace qx::hastrel
