/*
 * Keeps the log contexts in one list per kind, all under a single mutex. It stores bare pointers
 * and owns none, so a context must be removed before it is destroyed.
 */
#include "User/Antivirus/OnAccess/DriverSDK/ThreadRegistry.h"

#include <algorithm>

namespace qx::hastrel {

void ThreadRegistry::AddThread(uint32_t kind, QXAsl* context) {
  std::lock_guard lock(mu_);
  kinds_[kind].push_back(context);
}

void ThreadRegistry::RemoveThread(uint32_t kind, QXAsl* context) {
  std::lock_guard lock(mu_);
  auto it = kinds_.find(kind);
  // Looked up with find, since operator[] would add an empty list for an unknown kind.
  if (it == kinds_.end()) return;
  auto entry = std::find(it->second.begin(), it->second.end(), context);
  if (entry != it->second.end()) it->second.erase(entry);
}

// `fn` runs with the mutex held and must not call back into the registry.
void ThreadRegistry::ForEach(const std::function<void(QXAsl*)>& fn) {
  std::lock_guard lock(mu_);
  for (auto& [kind, contexts] : kinds_) {
    for (QXAsl* c : contexts) fn(c);
  }
}

size_t ThreadRegistry::size() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [kind, contexts] : kinds_) n += contexts.size();
  return n;
}

}  // namespace qx::hastrel
