/*
 * Sets up and tears down the Endpoint Security provider and carries out the host's settings. Init
 * builds the worker pool, monitors and caches, then creates three clients and subscribes the
 * default events; Uninit undoes this in an order that lets queued messages still be answered.
 * Event types are split among the clients by a fixed mapping, which SetEvent also uses to find
 * where to subscribe. Exception updates change the flag tables first and then bring the per-client
 * exception caches into line with them.
 */
#include "src/Varrowin/Varrowin/Varrowin.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "src/Varrowin/Varrowin/Trace.h"
#include "src/Varrowin/platform/system.h"

namespace {

// Pairs the permission and notification types of one event. A value of 100 is a filler that the
// reverse lookup cannot match, because it turns away types from 100 up.
struct IdMapping {
  uint32_t auth;
  uint32_t notify;
};
// Indexed by event id.
constexpr IdMapping kIdMap[21] = {
    {44, 13}, {1, 10},  {8, 32},  {42, 19}, {6, 25},   {48, 29},  {49, 30},  {80, 14}, {46, 27}, {60, 61}, {100, 33},
    {0, 9},   {100, 11}, {7, 31},  {87, 16}, {2, 17},  {100, 18}, {100, 100}, {100, 12}, {5, 22}, {100, 15},
};

// Indexed by event id like kIdMap. Id 17 has size 0 here and fillers on both sides there, so the
// two tables must be changed together.
constexpr size_t kSizes[21] = {72, 112, 88, 88, 152, 80, 80, 144, 104, 128, 80,
                               96, 64,  96, 88, 72,  72, 0,  112, 96,  64};

}  // namespace

// Id 1 gives type 1 for auth and 10 for notify. The id is signed, so negative values are refused
// before indexing.
uint32_t EktUmEventToEndpointSecurityEvent(int32_t id, bool auth) {
  if (id < 0 || id > 20) return kNotSupported;
  return auth ? kIdMap[id].auth : kIdMap[id].notify;
}

uint32_t EndpointSecurityEventToEktUmEvent(uint32_t type) {
  // Without this test, type 100 would match the filler of id 10. Below 100 the table's values are
  // distinct, so the order of the search does not matter: 44 and 13 both give id 0.
  if (type >= 100) return kNotSupported;
  for (uint32_t id = 0; id <= 20; ++id) {
    if (id == 17) continue;
    if (kIdMap[id].auth == type || kIdMap[id].notify == type) return id;
  }
  return kNotSupported;
}

size_t EktUmEventSize(uint32_t id) { return id <= 20 ? kSizes[id] : 0; }

// Turns a host flag into bits to change (mask) and what to change them to (value, all ones or
// zero). Flag 10 sets bit 0x4 and flag 9 clears it; a mask of 0 selects no bit. Unknown flags act
// like 7 and clear bit 0x1. ProcexceptUpdate ties 0x4 to the file client's cache and 0x8 to the
// proc client's.
void ProcexceptFlags(uint32_t f, uint64_t* value, uint64_t* mask) {
  switch (f) {
    case 1: *value = 0; *mask = 0xF; break;
    case 2: *value = 0xFFFFFFFF; *mask = 0xF; break;
    case 3: case 4: case 11: case 13: case 14: *value = 0; *mask = 0; break;
    case 5: *value = 0; *mask = 0x8; break;
    case 6: *value = 0xFFFFFFFF; *mask = 0x8; break;
    case 7: *value = 0; *mask = 0x1; break;
    case 8: *value = 0xFFFFFFFF; *mask = 0x1; break;
    case 9: *value = 0; *mask = 0x4; break;
    case 10: *value = 0xFFFFFFFF; *mask = 0x4; break;
    case 12: *value = 0xFFFFFFFF; *mask = 0; break;
    default: *value = 0; *mask = 0x1; break;
  }
}

// Same value and mask scheme as ProcexceptFlags, but an unknown type clears all four low bits here
// instead of one.
void FileexceptFlags(uint32_t t, uint64_t* value, uint64_t* mask) {
  switch (t) {
    case 2: *value = 0xFFFFFFFF; *mask = 0x1; break;
    case 3: *value = 0xFFFFFFFF; *mask = 0x2; break;
    case 4: case 5: case 6: *value = 0; *mask = 0; break;
    case 7: *value = 0xFFFFFFFF; *mask = 0x4; break;
    case 8: *value = 0xFFFFFFFF; *mask = 0x8; break;
    default: *value = 0; *mask = 0xF; break;
  }
}

// Decides which client subscribes to a type. A type added to kIdMap must be listed here too, or
// SetEvent finds no client for it and fails.
EndpointSecurityUm::ClientKind EndpointSecurityUm::ClientKindOf(uint32_t type) {
  switch (type) {
    case 1: case 3: case 6: case 8: case 10: case 12: case 13: case 14: case 19: case 20: case 25: case 27:
    case 29: case 30: case 32: case 33: case 42: case 44: case 46: case 48: case 49: case 60: case 61: case 80:
      return kFileClient;
    case 7: case 16: case 31: case 87:
      return kProcClient;
    case 0: case 2: case 5: case 9: case 11: case 15: case 17: case 18: case 22:
      return kFuncClient;
    default:
      return kNoClient;
  }
}

// The missed-event object is given the address of the critical callback list, so callbacks
// registered at a later time are in the list it points to.
EndpointSecurityUm::EndpointSecurityUm() : missed_(&critical_callbacks_), own_pid_(getpid()) {
  for (auto& s : switches_) s = false;
}

EndpointSecurityUm::~EndpointSecurityUm() { Uninit(); }

// Null has two meanings: the type belongs to no client, or that client does not exist at the
// moment, as before Init or after Uninit.
es_client_t* EndpointSecurityUm::getProviderClientForEvent(uint32_t type) const {
  ClientKind k = ClientKindOf(type);
  return k == kNoClient ? nullptr : clients_[k];
}

int32_t EndpointSecurityUm::Init(uint32_t workers, int32_t mode, int32_t vkind, int32_t ekind) {
  EKT_SCOPE_TRACE();
  char release[256] = {0};
  size_t len = sizeof(release) - 1;
  if (sysctlbyname("kern.osrelease", release, &len, nullptr, 0) == 0) {
    int major = 0, minor = 0, patch = 0;
    // This is the Darwin kernel version: "19.6.0" is refused, "20.1.0" passes. If it cannot be
    // read or parsed, start-up goes on. Nothing has been created yet, so the early return needs no
    // Uninit.
    if (sscanf(release, "%d.%d.%d", &major, &minor, &patch) >= 1 && major <= 19) {
      EKT_TRACE("Not a supported os version");
      return -1;
    }
  }
  bool ok = true;
  try {
    fs_info_ = std::make_unique<FSInfo>();
    if (workers == 0) workers = std::thread::hardware_concurrency();
    // A machine that reports no hardware threads still needs a worker.
    if (workers == 0) workers = 1;
    // Thread creation throws when it fails; the catch below turns that into a failed Init.
    pool_ = std::make_unique<Poolthread>(workers, true);
    ok = deadline_monitor_.Init() && missed_.init();
  } catch (const std::exception& e) {
    EKT_TRACE("[ERROR] %s", e.what());
    ok = false;
  }
  if (ok) {
    if (vkind == 0) {
      verdict_cache_ = std::make_unique<CustomVerdictCache>();
    } else if (vkind == 1) {
      verdict_cache_ = std::make_unique<AppleVerdictCache>();
    }
    if (ekind == 0) {
      file_exception_cache_ = std::make_unique<CustomExceptionCache>();
      proc_exception_cache_ = std::make_unique<CustomExceptionCache>();
    } else if (ekind == 1) {
      file_exception_cache_ = std::make_unique<AppleExceptionCache>();
      proc_exception_cache_ = std::make_unique<AppleExceptionCache>();
    }
    // A kind other than 0 or 1 leaves its cache null and so makes Init fail.
    ok = verdict_cache_ && file_exception_cache_ && proc_exception_cache_;
  }
  if (ok) {
    // Sets all four exception bits for pid 0 and for this process, before any client exists to
    // deliver their events.
    proc_info_.SetExceptFlags(0, 0xFFFFFFFF, 0xF);
    proc_info_.SetExceptFlags(own_pid_, 0xFFFFFFFF, 0xF);
    {
      std::unique_lock<std::shared_mutex> l(intake_mu_);
      // Has to be true before _initProvider subscribes, since messages can arrive from the first
      // subscription on.
      accepting_ = true;
    }
    ok = _initProvider(mode) == 0;
  }
  if (!ok) {
    EKT_TRACE("Could not initialized module");
    Uninit();
    return -1;
  }
  return 0;
}

// Creates the clients, then switches exceptions on, then subscribes. It returns -1 at the first
// failure and leaves the cleanup to Init, which calls Uninit.
int32_t EndpointSecurityUm::_initProvider(int32_t mode) {
  static const char* kNames[3] = {"file client", "proc client", "func client"};
  // The statistics exist before any client can deliver.
  seq_stats_.clear();
  std::array<es_client_t*, 3> made{};
  for (int k = 0; k < 3; ++k) {
    es_client_t* c = nullptr;
    es_new_client_result_t r = es_new_client(&c, [this](es_client_t* client, const es_message_t* m) {
      _es_callback(client, m);
    });
    if (r != ES_NEW_CLIENT_RESULT_SUCCESS) {
      EKT_TRACE("Could not create new endpoint security %s %d", kNames[k], static_cast<int>(r));
      // Hands over the clients made so far so that Uninit can delete them. If the third fails, the
      // first two are stored here.
      for (int j = 0; j < k; ++j) clients_[j] = made[j];
      return -1;
    }
    made[k] = c;
    seq_stats_[c].fill(0);
  }
  // Has to come before the toggles, which pass these clients to the exception caches.
  clients_ = made;
  FileexceptToggle(true);
  ProcexceptToggle(true);
  default_events_ = {ES_EVENT_TYPE_AUTH_EXEC, ES_EVENT_TYPE_NOTIFY_FORK, ES_EVENT_TYPE_NOTIFY_EXIT};
  // Mode 0 adds the file events and mmap; other modes start with exec, fork and exit alone.
  if (mode == 0) {
    default_events_.insert(default_events_.end(),
                           {ES_EVENT_TYPE_AUTH_CREATE, ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_LINK,
                            ES_EVENT_TYPE_AUTH_UNLINK, ES_EVENT_TYPE_AUTH_RENAME, ES_EVENT_TYPE_AUTH_CLONE,
                            ES_EVENT_TYPE_NOTIFY_CLOSE, ES_EVENT_TYPE_NOTIFY_WRITE,
                            ES_EVENT_TYPE_NOTIFY_EXCHANGEDATA, ES_EVENT_TYPE_AUTH_MMAP});
  }
  EKT_TRACE("Will try to register the default required events");
  for (uint32_t type : default_events_) {
    EKT_TRACE("Default event: %d", type);
    es_client_t* c = getProviderClientForEvent(type);
    if (c == nullptr) {
      EKT_TRACE("[ERROR] Provider client is null for event %d", type);
      return -1;
    }
    // Subscribed one at a time because neighbouring types in the list can belong to different
    // clients.
    es_event_type_t t = static_cast<es_event_type_t>(type);
    es_return_t r = es_subscribe(c, &t, 1);
    if (r != ES_RETURN_SUCCESS) {
      EKT_TRACE("Failed to subscribe to default required events %d", static_cast<int>(r));
      return -1;
    }
  }
  // Default types are now subscribed while their switches are off. SetEvent relies on this
  // difference and only flips the switch for them.
  for (auto& s : switches_) s = false;
  EKT_TRACE("Succesfuly subscribed to default required events");
  return 0;
}

// Also serves as the cleanup of a failed Init and runs again from the destructor, so the clients
// and the pool are tested for null and reset.
void EndpointSecurityUm::Uninit() {
  EKT_SCOPE_TRACE();
  // No new deliveries, then no new pool work: what still arrives is allowed
  // at once by the handler.
  for (es_client_t* c : clients_) {
    if (c != nullptr) es_unsubscribe_all(c);
  }
  {
    // Taking the lock exclusively waits for those who hold it shared, so nobody who reads the flag
    // under it goes on with the old value.
    std::unique_lock<std::shared_mutex> l(intake_mu_);
    accepting_ = false;
  }
  // Queued permission messages are answered (allow, uncached) without the
  // host's callbacks, so none is left for the system to time out.
  if (pool_) {
    draining_ = true;
    // Needed because the pool's destructor discards what is still queued; only draining first gets
    // those messages answered.
    pool_->Drain();
    pool_.reset();
    draining_ = false;
  }
  deadline_monitor_.Uninit();
  missed_.uninit();
  for (auto& c : clients_) {
    // Comes after the pool is gone, because answering a message needs its client.
    if (c != nullptr) es_delete_client(c);
    c = nullptr;
  }
  seq_stats_.clear();
  verdict_cache_.reset();
  file_exception_cache_.reset();
  proc_exception_cache_.reset();
  fs_info_.reset();
}

// Switches one event for the host. Returns 0 when the switch already has the wanted state, and -1
// for ids that have no type or no client.
int32_t EndpointSecurityUm::SetEvent(int32_t id, int32_t auth, int32_t enable) {
  EKT_TRACE("Setting event %d to %s", id, enable ? "ON" : "OFF");
  uint32_t type = EktUmEventToEndpointSecurityEvent(id, auth != 0);
  if (type == kNotSupported) {
    EKT_TRACE("[WARNING] Event %d is not supported", id);
    return -1;
  }
  bool is_default = false;
  for (uint32_t d : default_events_) is_default = is_default || d == type;
  es_client_t* c = getProviderClientForEvent(type);
  if (c == nullptr) {
    EKT_TRACE("[ERROR] Provider client is null for event %d", type);
    return -1;
  }
  es_event_type_t t = static_cast<es_event_type_t>(type);
  es_return_t r = ES_RETURN_SUCCESS;
  if (enable != 0) {
    if (switches_[type]) return 0;
    switches_[type] = true;
    // A default type is already subscribed and stays so in both directions, since the provider
    // needs it itself. In mode 0, id 1 with auth is type 1, a default, so only its switch changes;
    // in other modes the client is really subscribed.
    if (is_default) return 0;
    r = es_subscribe(c, &t, 1);
  } else {
    if (!switches_[type]) return 0;
    if (is_default) {
      switches_[type] = false;
      return 0;
    }
    r = es_unsubscribe(c, &t, 1);
    switches_[type] = false;
  }
  if (r != ES_RETURN_SUCCESS) {
    EKT_TRACE("[ERROR] Could not activate EktUmEvent %d (EndpointSecurityEvent %d) -> err %d", id, type,
              static_cast<int>(r));
    return -1;
  }
  return 0;
}

// The four results are collected before they are combined, so one failure does not skip the
// remaining steps. Returns 1 when all succeeded and 0 otherwise; a missing cache counts as a
// failure.
int32_t EndpointSecurityUm::ProcexceptToggle(bool on) {
  bool a = exceptions_.EnableProcPath(on);
  EKT_TRACE("[INFO] EnableProcPath %d ret %d", on, a);
  bool b = proc_info_.ToggleExcept(on);
  EKT_TRACE("[INFO] Procinfo toggle except %d toggle %d", on, b);
  bool c = file_exception_cache_ && file_exception_cache_->Toggle(clients_[kFileClient], on);
  EKT_TRACE("[INFO] Exception Cache for file toggle %d returned %d", on, c);
  bool d = proc_exception_cache_ && proc_exception_cache_->Toggle(clients_[kProcClient], on);
  EKT_TRACE("[INFO] Exception Cache for proc toggle %d returned %d", on, d);
  return a && b && c && d ? 1 : 0;
}

// Works in two passes: all flags are stored first, then each cache drops the pids that no longer
// have its bit. Null arrays are accepted and change nothing.
int32_t EndpointSecurityUm::ProcexceptUpdate(const int32_t* pids, const uint32_t* flags, uint32_t count) {
  if (pids == nullptr || flags == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t value, mask;
    ProcexceptFlags(flags[i], &value, &mask);
    EKT_TRACE("[INFO] Will update flags for pid[%d] with UmFlags[%d] ModFlags[%llu] ModMask[%llu]", pids[i],
              flags[i], static_cast<unsigned long long>(value), static_cast<unsigned long long>(mask));
    proc_info_.SetExceptFlags(pids[i], value, mask);
  }
  struct Side {
    ExceptionCache* cache;
    es_client_t* client;
    uint64_t bit;
  };
  for (Side s : {Side{file_exception_cache_.get(), clients_[kFileClient], 0x4},
                 Side{proc_exception_cache_.get(), clients_[kProcClient], 0x8}}) {
    if (s.cache == nullptr) continue;
    auto state = s.cache->GetExceptionCacheState(s.client);
    if (!state) continue;
    for (uint32_t i = 0; i < count; ++i) {
      if (!s.cache->IsCached(state.get(), pids[i])) continue;
      ProcInfoMetadata md;
      proc_info_.GetInfo(pids[i], &md);
      // Flag 9 clears 0x4, so the pid leaves the file client's cache, but stays in the proc
      // client's as long as 0x8 is set. Pids that gained a bit are not added here.
      if ((md.except_flags & s.bit) == 0) s.cache->Invalidate(s.client, state.get(), pids[i]);
    }
  }
  return 0;
}

int32_t EndpointSecurityUm::ProcexceptUpdate(const char* const* paths, const uint32_t* flags, uint32_t count) {
  if (paths == nullptr || flags == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t value, mask;
    ProcexceptFlags(flags[i], &value, &mask);
    EKT_TRACE("[INFO] Will update flags for path[%s] with UmFlags[%d]. Will %s bits[0x%llx]",
              paths[i] == nullptr ? "" : paths[i], flags[i], value != 0 ? "ACTIVATE" : "DEACTIVATE",
              static_cast<unsigned long long>(mask));
    exceptions_.AddProcPath(paths[i], value, mask);
  }
  // The caches receive the complete sets of excepted paths, not just this call's changes, so both
  // are rebuilt from the table after the update. A path with both bits goes into both sets.
  std::unordered_set<std::string> f, p;
  exceptions_.ForEachProcPath([&](const std::string& path, uint64_t bits) {
    if (bits & 0x4) f.insert(path);
    if (bits & 0x8) p.insert(path);
  });
  if (file_exception_cache_) file_exception_cache_->OnUpdate(clients_[kFileClient], f);
  if (proc_exception_cache_) proc_exception_cache_->OnUpdate(clients_[kProcClient], p);
  return 0;
}

int32_t EndpointSecurityUm::ProcexceptRemoveAllPaths() {
  // The table is emptied before the caches, so they are not cleared while it still lists the old
  // paths.
  exceptions_.ClearProcPath();
  if (file_exception_cache_) file_exception_cache_->ClearAllPaths(clients_[kFileClient]);
  if (proc_exception_cache_) proc_exception_cache_->ClearAllPaths(clients_[kProcClient]);
  return 0;
}

// Returns 1 for success and 0 for failure, unlike the setters that return 0 for success.
int32_t EndpointSecurityUm::FileexceptToggle(bool on) {
  bool r = exceptions_.EnableFiles(on);
  EKT_TRACE("[INFO] Enable %d ret %d", on, r);
  return r ? 1 : 0;
}

// Changes only the exception table. Unlike the process variants, it has no cache to bring up to
// date afterwards.
int32_t EndpointSecurityUm::FileexceptUpdate(const char* const* paths, const uint32_t* types, uint32_t count) {
  if (paths == nullptr || types == nullptr) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint64_t value, mask;
    FileexceptFlags(types[i], &value, &mask);
    EKT_TRACE("[INFO] Will update flags for path[%s] with UmFlags[%d]. Will %s bits[0x%llx]",
              paths[i] == nullptr ? "" : paths[i], types[i], value != 0 ? "ACTIVATE" : "DEACTIVATE",
              static_cast<unsigned long long>(mask));
    exceptions_.AddPath(paths[i], value, mask);
  }
  return 0;
}

// Options not handled here return 0, as does clearing the verdict cache when there is none.
int32_t EndpointSecurityUm::SetOpt(int32_t option, void* value) {
  if (option == EKT_OPT_CLEAR_VERDICT_CACHE) {
    if (verdict_cache_) verdict_cache_->Clear(clients_[kFuncClient]);
    return 0;
  }
  if (option == EKT_OPT_KILL_PROCESS) {
    // The pid is carried in the pointer's own low 32 bits, not in memory it points to. 0xFFFFFFFF
    // becomes -1 and is refused below.
    auto pid = static_cast<int32_t>(reinterpret_cast<uintptr_t>(value) & 0xFFFFFFFFu);
    // 0 and negative values reach process groups or every process; the
    // host itself is never the target.
    if (pid <= 0 || pid == own_pid_) {
      EKT_TRACE("[ERROR] Refusing to kill pid %d", pid);
      return -1;
    }
    return kill(pid, SIGKILL);
  }
  return 0;
}

// Gives 0 before Init and after Uninit, when there is no pool.
int32_t EndpointSecurityUm::GetNumRTWorkers() { return pool_ ? static_cast<int32_t>(pool_->Count()) : 0; }

// The callback lists belong to the object, not to one Init: neither Init nor Uninit clears them,
// so registration may come first and lasts across a restart.
int32_t EndpointSecurityUm::RegisterCallback(fp_event_callback_fn fn, void* context) {
  EKT_TRACE("Registered callback %p (%p)", reinterpret_cast<void*>(fn), context);
  verdict_callbacks_.RegisterCallback(fn, context, "fp_event_callback_fn");
  return 0;
}

int32_t EndpointSecurityUm::UnregisterCallback(fp_event_callback_fn fn) {
  return verdict_callbacks_.UnregisterCallback(fn);
}

// Kept in a list separate from the verdict callbacks; the missed-event object works from this one.
int32_t EndpointSecurityUm::RegisterCriticalChannelCallback(fp_critical_event_callback_fn fn, void* context) {
  EKT_TRACE("Registered callback for critical events %p (%p)", reinterpret_cast<void*>(fn), context);
  critical_callbacks_.RegisterCallback(fn, context, "fp_critical_event_callback_fn");
  return 0;
}

int32_t EndpointSecurityUm::UnregisterCriticalChannelCallback(fp_critical_event_callback_fn fn) {
  return critical_callbacks_.UnregisterCallback(fn);
}
