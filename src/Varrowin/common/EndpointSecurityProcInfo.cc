/*
 * Keeps a table, keyed by pid, of exception flags and exec identifiers, and copies a process's
 * entry into the metadata an event carries. Fork clones the parent's entry, exec replaces the
 * flags and may issue new identifiers, and exit reports the entry a last time before dropping it.
 * Changes to the table take mu_ exclusively and lookups share it. The two on/off switches are
 * atomics, flipped without the lock.
 */
#include "src/Varrowin/common/EndpointSecurityProcInfo.h"

#include <signal.h>

#include <mutex>
#include <vector>

#include "src/Varrowin/Varrowin/Trace.h"

EndpointSecurityProcInfo::EndpointSecurityProcInfo(std::function<bool(int)> alive) : alive_(std::move(alive)) {
  // Signal 0 only tests for existence. EPERM means the process exists but may not be signalled, so
  // it counts as alive and keeps its entry.
  if (!alive_) alive_ = [](int pid) { return kill(pid, 0) == 0 || errno == EPERM; };
  procs_.max_load_factor(1.0);
  procs_.reserve(kBound);
}

// Needs mu_ held exclusively. Callers run it before inserting, so the table can reach 65001
// entries and the purge comes with the next bounded call. If too many pids are still alive it only
// logs, and the insertion goes ahead.
void EndpointSecurityProcInfo::Bound() {
  if (procs_.size() <= kBound) return;
  EKT_TRACE("[INFO] Reached upper storage bound[%u] in pid cache. Trying purge.", static_cast<unsigned>(kBound));
  // Dead pids are collected first because erasing inside the range-for would invalidate its
  // iterator.
  std::vector<int> gone;
  for (const auto& [pid, info] : procs_) {
    if (!alive_(pid)) gone.push_back(pid);
  }
  for (int pid : gone) procs_.erase(pid);
  if (procs_.size() > kBound) {
    EKT_TRACE("[WARNING] Could not satisfy upper storage bound[%u] in pid cache", static_cast<unsigned>(kBound));
  }
}

void EndpointSecurityProcInfo::Fill(const ProcInfo& p, ProcInfoMetadata* md) const {
  if (md == nullptr) return;
  md->except_flags = except_enabled_ ? p.except_flags : 0;
  md->exec_id = p.exec_id;
  md->parent_exec_id = p.parent_exec_id;
}

void EndpointSecurityProcInfo::SetExceptFlags(int pid, uint64_t value, uint64_t mask) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Bound();
  ProcInfo& p = procs_[pid];
  // Only bits in mask change: stored 0x8 with value 0x5 and mask 0x3 gives 0x8 | 0x1 = 0x9.
  p.except_flags = (p.except_flags & ~mask) | (value & mask);
}

void EndpointSecurityProcInfo::OnExec(int pid, int ppid, uint64_t except_flags, ProcInfoMetadata* md) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Bound();
  ProcInfo& p = procs_[pid];
  if (exec_interest_) {
    uint64_t old = p.exec_id;
    // The identifier being replaced becomes the parent's. If there was none, the parent process
    // supplies it: in a fresh table pid gets 1, ppid gets 2 and parent_exec_id ends as 2. A second
    // exec of pid then gets 3 with parent 1.
    p.parent_exec_id = old;
    p.exec_id = next_exec_id_++;
    if (old == 0) {
      ProcInfo& parent = procs_[ppid];
      if (parent.exec_id == 0) parent.exec_id = next_exec_id_++;
      procs_[pid].parent_exec_id = parent.exec_id;
    }
  }
  ProcInfo& self = procs_[pid];  // the parent's insertion may have rehashed
  self.except_flags = except_flags;
  Fill(self, md);
}

void EndpointSecurityProcInfo::OnFork(int child, int parent, ProcInfoMetadata* md) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Bound();
  procs_[parent];
  // The pid may be a reused one with an entry left from an earlier process, so the child starts
  // blank.
  procs_.erase(child);
  procs_[child] = ProcInfo{};
  ProcInfo& par = procs_[parent];
  ProcInfo& ch = procs_[child];
  if (exec_interest_) {
    if (par.exec_id == 0) par.exec_id = next_exec_id_++;
    ch.exec_id = par.exec_id;
    ch.parent_exec_id = par.parent_exec_id;
  }
  ch.except_flags = par.except_flags;
  Fill(ch, md);
}

void EndpointSecurityProcInfo::OnExit(int pid, ProcInfoMetadata* md) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return;
  Fill(it->second, md);
  procs_.erase(it);
}

void EndpointSecurityProcInfo::GetInfo(int pid, ProcInfoMetadata* md) {
  std::shared_lock<qx::shared_mutex> l(mu_);
  auto it = procs_.find(pid);
  if (it != procs_.end()) Fill(it->second, md);
}

void EndpointSecurityProcInfo::Remove(int pid) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  procs_.erase(pid);
}

bool EndpointSecurityProcInfo::ToggleExcept(bool enable) {
  except_enabled_ = enable;
  return true;
}

void EndpointSecurityProcInfo::SetExecIdentifierInterest(bool enable) {
  exec_interest_ = enable;
  EKT_TRACE("[INFO] Set ExecId interest to %d", enable);
}

void EndpointSecurityProcInfo::PopulateExecIdentifier(const int* pids, uint32_t count) {
  std::unique_lock<qx::shared_mutex> l(mu_);
  Bound();
  for (uint32_t i = 0; i < count; ++i) {
    if (procs_.count(pids[i])) {
      EKT_TRACE("[INFO] Already in map. pid: %d", pids[i]);
      continue;
    }
    procs_[pids[i]].exec_id = next_exec_id_;
    EKT_TRACE("[INFO] Adding pid: %d, identifier: %llu", pids[i], static_cast<unsigned long long>(next_exec_id_));
  }
}

size_t EndpointSecurityProcInfo::Size() {
  std::shared_lock<qx::shared_mutex> l(mu_);
  return procs_.size();
}
