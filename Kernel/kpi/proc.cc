/*
 * Answers who a process is: first from the calling thread's current scope, then from a live scope
 * on another thread, then from the installed table or /proc. CurrentProcessScope publishes
 * pointers to its own member, so a scope must stay where it was built, and scopes on one thread
 * must end in reverse order. proc_self and proc_find return heap copies that proc_rele frees,
 * whereas the current credential and context are per-thread slots that the next such call
 * overwrites.
 */
#include "Kernel/kpi/proc.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kpi {

struct proc {
  ProcInfo info;
};
struct ucred {
  uint32_t uid = 0;
};
struct vfs_context {
  int32_t pid = 0;
  ucred cred;
};

namespace {

std::atomic<ProcessTable*> g_table{nullptr};
thread_local const ProcInfo* t_current = nullptr;

// Processes named by a CurrentProcessScope somewhere in the simulator.
std::mutex g_scoped_mu;
// A multimap, because several scopes can name the same pid at once, for example two threads acting
// for one process.
std::multimap<int32_t, const ProcInfo*>& Scoped() {
  static std::multimap<int32_t, const ProcInfo*> m;
  return m;
}

// The installed table is borrowed, so it must outlive every lookup that may already have fetched
// it. Null selects the /proc reader.
ProcessTable& Table() {
  static HostProcessTable host;
  ProcessTable* t = g_table.load();
  return t ? *t : host;
}

std::optional<ProcInfo> Find(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  if (t_current && t_current->pid == pid) return *t_current;
  {
    std::lock_guard<std::mutex> l(g_scoped_mu);
    auto it = Scoped().find(pid);
    // Copied while the lock is held: the scope's destructor needs the same lock before its info
    // can go away.
    if (it != Scoped().end()) return *it->second;
  }
  return Table().Lookup(pid);
}

ProcInfo SelfInfo() {
  if (t_current) return *t_current;
  // The kernel's own threads act for the simulator process.
  ProcInfo info;
  info.pid = static_cast<int32_t>(getpid());
  info.ppid = static_cast<int32_t>(getppid());
  info.uid = static_cast<uint32_t>(geteuid());
  info.name = "kernel_task";
  return info;
}

}  // namespace

std::optional<ProcInfo> HostProcessTable::Lookup(int32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream status(base + "/status");
  if (!status) return std::nullopt;
  ProcInfo info;
  info.pid = pid;
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Name:", 0) == 0) {
      std::string v = line.substr(5);
      size_t b = v.find_first_not_of(" \t");
      info.name = b == std::string::npos ? "" : v.substr(b);
    } else if (line.rfind("PPid:", 0) == 0) {
      info.ppid = std::atoi(line.c_str() + 5);
    } else if (line.rfind("Uid:", 0) == 0) {
      std::istringstream in(line.substr(4));
      uint32_t real = 0, effective = 0;
      in >> real >> effective;
      // The line lists the real uid before the effective one, so "Uid: 1000 0" yields 0.
      info.uid = effective;
    }
  }
  if (info.name.size() > 16) info.name.resize(16);
  return info;
}

void FakeProcessTable::Add(ProcInfo info) {
  std::lock_guard<std::mutex> l(mu_);
  procs_[info.pid] = std::move(info);
}

void FakeProcessTable::Remove(int32_t pid) {
  std::lock_guard<std::mutex> l(mu_);
  procs_.erase(pid);
}

std::optional<ProcInfo> FakeProcessTable::Lookup(int32_t pid) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = procs_.find(pid);
  if (it == procs_.end()) return std::nullopt;
  return it->second;
}

void SetProcessTable(ProcessTable* table) { g_table.store(table); }

CurrentProcessScope::CurrentProcessScope(ProcInfo info) : previous_(t_current), info_(std::move(info)) {
  if (info_.name.size() > 16) info_.name.resize(16);
  // Points at the member, already cut to 16 bytes, and not at the parameter, which dies with the
  // constructor.
  t_current = &info_;
  std::lock_guard<std::mutex> l(g_scoped_mu);
  Scoped().emplace(info_.pid, &info_);
}

CurrentProcessScope::~CurrentProcessScope() {
  t_current = previous_;
  std::lock_guard<std::mutex> l(g_scoped_mu);
  auto range = Scoped().equal_range(info_.pid);
  for (auto it = range.first; it != range.second; ++it) {
    // Matching by address removes this scope's own entry and leaves other scopes for the same pid
    // in place.
    if (it->second == &info_) {
      Scoped().erase(it);
      break;
    }
  }
}

int proc_selfpid() { return SelfInfo().pid; }

proc_t proc_self() { return new (std::nothrow) proc{SelfInfo()}; }

proc_t proc_find(int pid) {
  auto info = Find(pid);
  if (!info) return nullptr;
  return new (std::nothrow) proc{*info};
}

int proc_rele(proc_t p) {
  delete p;
  return 0;
}

int proc_pid(proc_t p) { return p ? p->info.pid : -1; }
int proc_ppid(proc_t p) { return p ? p->info.ppid : -1; }
// Follows the kernel convention: 0 means superuser, and a null process gets KERN_EPERM.
int proc_suser(proc_t p) { return p && p->info.uid == 0 ? 0 : KERN_EPERM; }

void proc_name(int pid, char* buf, int size) {
  if (!buf || size <= 0) return;
  buf[0] = '\0';
  auto info = Find(pid);
  if (!info) return;
  // One byte is kept for the terminator: with size 8, at most 7 bytes of the name are copied. An
  // unknown pid leaves an empty string.
  size_t n = std::min(info->name.size(), static_cast<size_t>(size - 1));
  std::memcpy(buf, info->name.data(), n);
  buf[n] = '\0';
}

namespace {
thread_local ucred t_cred;
thread_local vfs_context t_context;
}  // namespace

kauth_cred_t kauth_cred_get() {
  // Refreshed on each call, so a pointer obtained earlier on this thread also shows the new uid.
  t_cred.uid = SelfInfo().uid;
  return &t_cred;
}

uint32_t kauth_cred_getuid(kauth_cred_t cred) { return cred ? cred->uid : 0; }

vfs_context_t vfs_context_current() {
  ProcInfo self = SelfInfo();
  t_context.pid = self.pid;
  t_context.cred.uid = self.uid;
  return &t_context;
}

// Takes a snapshot that later vfs_context_current calls do not alter; a null ctx means the
// caller's current context. The result is released with vfs_context_rele.
vfs_context_t vfs_context_create(vfs_context_t ctx) {
  auto* c = new (std::nothrow) vfs_context;
  if (!c) return nullptr;
  *c = ctx ? *ctx : *vfs_context_current();
  return c;
}

int vfs_context_rele(vfs_context_t ctx) {
  // The per-thread slot is not heap memory and must not be deleted. Only the calling thread's slot
  // is recognised, so a current context has to be released on the thread that obtained it.
  if (ctx != &t_context) delete ctx;
  return 0;
}

int vfs_context_pid(vfs_context_t ctx) { return ctx ? ctx->pid : proc_selfpid(); }

// The credential lives inside the context and is valid only as long as ctx is.
kauth_cred_t vfs_context_ucred(vfs_context_t ctx) { return ctx ? &ctx->cred : kauth_cred_get(); }

}  // namespace kpi
