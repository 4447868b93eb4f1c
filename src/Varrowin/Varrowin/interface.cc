// The exported C functions: thin guards in front of the provider. No C++
// exception leaves them.
#include <atomic>
#include <exception>
#include <new>

#include "src/Varrowin/Varrowin/EktUm.h"
#include "src/Varrowin/Varrowin/Trace.h"
#include "src/Varrowin/Varrowin/Varrowin.h"

// C linkage keeps the names unmangled, and default visibility exports them even when the library
// is built with hidden symbols.
#define EKT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Goes up once per successful InitWith() and down once per ekt_uninit() of a non-null handle.
std::atomic<uint32_t> g_instances{0};

EndpointSecurityUm* Um(EktHandle h) { return static_cast<EndpointSecurityUm*>(h); }

// Runs fn on the object behind the handle and passes its result on. A null handle gives -1
// whatever on_error is. A throw is traced and turned into on_error, so the process and file
// exception calls, which pass 0, return 0 in that case.
template <typename Fn>
int32_t Guard(EktHandle h, int32_t on_error, Fn fn) {
  if (h == nullptr) return -1;
  try {
    return fn(Um(h));
  } catch (const std::exception& e) {
    EKT_TRACE("[ERROR] %s", e.what());
  } catch (...) {
    EKT_TRACE("[ERROR] unknown failure");
  }
  return on_error;
}

// Shared by both init functions. The version is compared before anything is built, so a mismatched
// caller costs no construction. Each failure gives null; on success the caller owns the object and
// releases it through ekt_uninit().
EktHandle InitWith(uint64_t ifversion, uint32_t workers, int32_t mode, int32_t vkind, int32_t ekind) {
  if (ifversion != EKT_INTERFACE_VERSION) {
    EKT_TRACE("[ERROR] Invalid ifversion[%llu] expected[%llu]", static_cast<unsigned long long>(ifversion),
              static_cast<unsigned long long>(EKT_INTERFACE_VERSION));
    return nullptr;
  }
  // Declared outside the try so that the handlers can delete an object whose Init() threw. If the
  // constructor throws, this is still null and the delete does nothing.
  EndpointSecurityUm* um = nullptr;
  try {
    // nothrow covers only the allocation, which is why null is tested below. The constructor can
    // still throw into the handlers.
    um = new (std::nothrow) EndpointSecurityUm();
    if (um == nullptr) return nullptr;
    if (um->Init(workers, mode, vkind, ekind) != 0) {
      delete um;
      return nullptr;
    }
  } catch (const std::exception& e) {
    EKT_TRACE("[ERROR] %s", e.what());
    delete um;
    return nullptr;
  } catch (...) {
    delete um;
    return nullptr;
  }
  g_instances.fetch_add(1);
  return um;
}

}  // namespace

// Same as ekt_init_ex() with workers 0, provider mode 0, verdict cache kind 0 and exception cache
// kind 1.
EKT_EXPORT EktHandle ekt_init(uint64_t ifversion) { return InitWith(ifversion, 0, 0, 0, 1); }

EKT_EXPORT EktHandle ekt_init_ex(uint64_t ifversion, uint32_t workers, int32_t provider_mode,
                                 int32_t verdict_cache_kind, int32_t exception_cache_kind) {
  return InitWith(ifversion, workers, provider_mode, verdict_cache_kind, exception_cache_kind);
}

// Takes the handle's address so that it can null the caller's variable, which makes a second call
// with that variable return at once. Other copies of the handle are not reset and must not be used
// afterwards.
EKT_EXPORT void ekt_uninit(EktHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return;
  try {
    Um(*handle)->Uninit();
    delete Um(*handle);
  } catch (...) {
    EKT_TRACE("[ERROR] failure while tearing down");
  }
  *handle = nullptr;
  g_instances.fetch_sub(1);
}

EKT_EXPORT int32_t fp_set_opt(EktHandle handle, EFpOptions option, void* value) {
  return Guard(handle, -1, [&](EndpointSecurityUm* um) { return um->SetOpt(option, value); });
}

EKT_EXPORT int32_t ekt_toggle_event(EktHandle handle, int32_t event_id, int32_t auth, int32_t enable) {
  return Guard(handle, -1, [&](EndpointSecurityUm* um) { return um->SetEvent(event_id, auth, enable); });
}

EKT_EXPORT int32_t ekt_register_callback(EktHandle handle, fp_event_callback_fn fn, void* context) {
  return Guard(handle, -1, [&](EndpointSecurityUm* um) {
    um->RegisterCallback(fn, context);
    // The lambda supplies this 0 itself, so it says only that the call returned without throwing.
    return 0;
  });
}

EKT_EXPORT void ekt_unregister_callback(EktHandle handle, fp_event_callback_fn fn) {
  // The result of Guard() is dropped, so the caller can't tell a null handle or a throw from
  // success.
  Guard(handle, -1, [&](EndpointSecurityUm* um) { return um->UnregisterCallback(fn); });
}

EKT_EXPORT int32_t ekt_procexcept_toggle(EktHandle handle, int32_t on) {
  return Guard(handle, 0, [&](EndpointSecurityUm* um) { return um->ProcexceptToggle(on != 0); });
}

EKT_EXPORT int32_t ekt_procexcept_add_path(EktHandle handle, const char** paths, const uint32_t* flags,
                                           uint32_t count) {
  return Guard(handle, 0, [&](EndpointSecurityUm* um) {
    // The pointer type picks the overload: const char** here, const int32_t* in the pid variant.
    um->ProcexceptUpdate(paths, flags, count);
    return 0;
  });
}

EKT_EXPORT int32_t ekt_procexcept_remove_all_path(EktHandle handle) {
  return Guard(handle, 0, [&](EndpointSecurityUm* um) { return um->ProcexceptRemoveAllPaths(); });
}

EKT_EXPORT int32_t ekt_procexcept_add_pid(EktHandle handle, const int32_t* pids, const uint32_t* flags,
                                          uint32_t count) {
  return Guard(handle, 0, [&](EndpointSecurityUm* um) {
    um->ProcexceptUpdate(pids, flags, count);
    return 0;
  });
}

EKT_EXPORT int32_t ekt_fileexcept_toggle(EktHandle handle, int32_t on) {
  return Guard(handle, 0, [&](EndpointSecurityUm* um) { return um->FileexceptToggle(on != 0); });
}

EKT_EXPORT int32_t ekt_fileexcept_add_path(EktHandle handle, const char** paths, const uint32_t* node_types,
                                           uint32_t count) {
  return Guard(handle, 0, [&](EndpointSecurityUm* um) {
    um->FileexceptUpdate(paths, node_types, count);
    return 0;
  });
}

// Reads nothing but the handle, and needs no Guard() because nothing here can throw. The next
// three functions work the same way.
EKT_EXPORT int32_t ekt_sp_toggle(EktHandle handle, int32_t) { return handle == nullptr ? -1 : 0; }

EKT_EXPORT int32_t ekt_sp_add_pid(EktHandle handle, const int32_t*, const uint32_t*, uint32_t) {
  return handle == nullptr ? -1 : 0;
}

EKT_EXPORT int32_t ekt_sp_add_path(EktHandle handle, const char**, const uint32_t*, uint32_t) {
  return handle == nullptr ? -1 : 0;
}

EKT_EXPORT int32_t ekt_notify_procexit(EktHandle handle, int32_t) { return handle == nullptr ? -1 : 0; }

EKT_EXPORT int32_t ekt_get_num_rt_workers(EktHandle handle, int32_t* workers) {
  // Guard() tests only the handle, so the output pointer is checked here before the lambda writes
  // through it. On a throw *workers keeps its old value.
  if (workers == nullptr) return -1;
  return Guard(handle, -1, [&](EndpointSecurityUm* um) {
    *workers = um->GetNumRTWorkers();
    return 0;
  });
}

EKT_EXPORT int32_t ekt_register_critical_channel_callback(EktHandle handle, fp_critical_event_callback_fn fn,
                                                          void* context) {
  return Guard(handle, -1, [&](EndpointSecurityUm* um) {
    um->RegisterCriticalChannelCallback(fn, context);
    return 0;
  });
}

EKT_EXPORT void ekt_unregister_critical_channel_callback(EktHandle handle, fp_critical_event_callback_fn fn) {
  Guard(handle, -1, [&](EndpointSecurityUm* um) { return um->UnregisterCriticalChannelCallback(fn); });
}
