// Per live process: its exception flags and exec identifiers, fed by fork,
// exec and exit messages and copied into every event.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "src/Varrowin/common/qx_types.h"

class EndpointSecurityProcInfo {
 public:
  static constexpr size_t kBound = 65000;

  // `alive` probes whether a pid still exists (signal 0 by default).
  explicit EndpointSecurityProcInfo(std::function<bool(int)> alive = nullptr);

  void SetExceptFlags(int pid, uint64_t value, uint64_t mask);
  void OnExec(int pid, int ppid, uint64_t except_flags, ProcInfoMetadata* md);
  void OnFork(int child, int parent, ProcInfoMetadata* md);
  void OnExit(int pid, ProcInfoMetadata* md);
  void GetInfo(int pid, ProcInfoMetadata* md);
  void Remove(int pid);
  bool ToggleExcept(bool enable);
  void SetExecIdentifierInterest(bool enable);
  void PopulateExecIdentifier(const int* pids, uint32_t count);
  size_t Size();

 private:
  struct ProcInfo {
    uint64_t except_flags = 0;
    uint64_t exec_id = 0;
    uint64_t parent_exec_id = 0;
  };
  void Bound();
  void Fill(const ProcInfo& p, ProcInfoMetadata* md) const;

  std::function<bool(int)> alive_;
  std::atomic<bool> except_enabled_{false};
  uint64_t next_exec_id_ = 1;
  std::atomic<bool> exec_interest_{false};
  qx::shared_mutex mu_;
  std::unordered_map<int, ProcInfo> procs_;
};
