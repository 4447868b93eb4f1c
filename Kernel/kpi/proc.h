// Processes, credentials and vfs contexts of the simulated kernel.
//
// Facts about processes come from a ProcessTable: the machine's own process
// table in the simulator, a fake in tests. The thread that performs an
// access (or calls into a user client) carries the identity of the process
// it acts for; proc_selfpid() and kauth_cred_get() read it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Kernel/kpi/kern_types.h"

namespace kpi {

struct ProcInfo {
  int32_t pid = 0;
  int32_t ppid = 0;
  uint32_t uid = 0;
  std::string name;  // as the kernel keeps it: at most 16 characters
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::optional<ProcInfo> Lookup(int32_t pid) = 0;
};

// The host's processes, read from /proc.
class HostProcessTable : public ProcessTable {
 public:
  std::optional<ProcInfo> Lookup(int32_t pid) override;
};

// A table filled by tests.
class FakeProcessTable : public ProcessTable {
 public:
  void Add(ProcInfo info);
  void Remove(int32_t pid);
  std::optional<ProcInfo> Lookup(int32_t pid) override;

 private:
  std::mutex mu_;
  std::map<int32_t, ProcInfo> procs_;
};

// Installs the table the layer consults (null: the host's). Not owned.
void SetProcessTable(ProcessTable* table);

// The identity of the current thread's process for the scope's lifetime.
// Processes named this way also exist for proc_find while the scope lasts,
// so an access injected for a process that the host does not run still
// looks like one of a live process.
class CurrentProcessScope {
 public:
  explicit CurrentProcessScope(ProcInfo info);
  ~CurrentProcessScope();
  CurrentProcessScope(const CurrentProcessScope&) = delete;
  CurrentProcessScope& operator=(const CurrentProcessScope&) = delete;

 private:
  const ProcInfo* previous_;
  ProcInfo info_;
};

struct proc;
using proc_t = proc*;
struct ucred;
using kauth_cred_t = ucred*;
struct vfs_context;
using vfs_context_t = vfs_context*;

int proc_selfpid();
proc_t proc_self();
proc_t proc_find(int pid);  // takes a reference; null when no such process
int proc_rele(proc_t p);
int proc_pid(proc_t p);
int proc_ppid(proc_t p);
// 0 when the process has superuser credentials, else KERN_EPERM.
int proc_suser(proc_t p);
// The name of `pid` into `buf` (NUL-terminated, cut to `size`); empty when
// there is no such process.
void proc_name(int pid, char* buf, int size);

kauth_cred_t kauth_cred_get();
uint32_t kauth_cred_getuid(kauth_cred_t cred);

vfs_context_t vfs_context_current();
vfs_context_t vfs_context_create(vfs_context_t ctx);
int vfs_context_rele(vfs_context_t ctx);
int vfs_context_pid(vfs_context_t ctx);
kauth_cred_t vfs_context_ucred(vfs_context_t ctx);

}  // namespace kpi
