// Kauth scopes: listeners that the kernel asks about file accesses.
#pragma once

#include <cstdint>
#include <functional>

#include "Kernel/kpi/kern_types.h"
#include "Kernel/kpi/proc.h"
#include "Kernel/kpi/vfs.h"

namespace kpi {

inline constexpr const char* KAUTH_SCOPE_VNODE = "com.apple.kauth.vnode";
inline constexpr const char* KAUTH_SCOPE_FILEOP = "com.apple.kauth.fileop";

// Vnode action bits.
constexpr kauth_action_t KAUTH_VNODE_READ_DATA = 0x2;
constexpr kauth_action_t KAUTH_VNODE_WRITE_DATA = 0x4;
constexpr kauth_action_t KAUTH_VNODE_EXECUTE = 0x8;
constexpr kauth_action_t KAUTH_VNODE_DELETE = 0x10;
constexpr kauth_action_t KAUTH_VNODE_APPEND_DATA = 0x20;
constexpr kauth_action_t KAUTH_VNODE_WRITE_ATTRIBUTES = 0x100;
constexpr kauth_action_t KAUTH_VNODE_READ_EXTATTRIBUTES = 0x200;
constexpr kauth_action_t KAUTH_VNODE_WRITE_EXTATTRIBUTES = 0x400;
constexpr kauth_action_t KAUTH_VNODE_WRITE_SECURITY = 0x1000;
constexpr kauth_action_t KAUTH_VNODE_TAKE_OWNERSHIP = 0x2000;
constexpr kauth_action_t KAUTH_VNODE_LINKTARGET = 0x2000000;
constexpr kauth_action_t KAUTH_VNODE_ACCESS = static_cast<kauth_action_t>(0x80000000u);

// File-operation kinds and the close flag.
constexpr int KAUTH_FILEOP_OPEN = 1;
constexpr int KAUTH_FILEOP_CLOSE = 2;
constexpr int KAUTH_FILEOP_RENAME = 3;
constexpr int KAUTH_FILEOP_EXCHANGE = 4;
constexpr int KAUTH_FILEOP_LINK = 5;
constexpr int KAUTH_FILEOP_EXEC = 6;
constexpr int KAUTH_FILEOP_DELETE = 7;
constexpr int KAUTH_FILEOP_CLOSE_MODIFIED = 2;

// Vnode scope: arg0 vfs context, arg1 vnode, arg2 parent vnode, arg3 int*
// error. File-operation scope: the kind's arguments (close and delete:
// vnode and path; rename and exchange: two paths; close: flags in arg2).
using kauth_scope_callback_t = int (*)(kauth_cred_t cred, void* idata, kauth_action_t action, uintptr_t arg0,
                                       uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);

struct kauth_listener;
using kauth_listener_t = kauth_listener*;

// Null on failure. Callers in progress may still run after an unlisten; a
// listener that must outlive its data waits for them itself.
kauth_listener_t kauth_listen_scope(const char* identifier, kauth_scope_callback_t callback, void* idata);
void kauth_unlisten_scope(kauth_listener_t listener);

// The kernel side: ask every vnode-scope listener. A deny wins, then an
// allow; otherwise the answer is defer.
int kauth_authorize_vnode(kauth_cred_t cred, kauth_action_t action, vfs_context_t ctx, vnode_t vp, vnode_t dvp);
// Tell every file-operation listener; their answers are not used.
void kauth_authorize_fileop(kauth_cred_t cred, int kind, uintptr_t arg0, uintptr_t arg1, uintptr_t arg2);

// Number of listeners of a scope, and a test hook that makes the next
// kauth_listen_scope for `identifier` fail.
int KauthListenerCount(const char* identifier);
void FailNextKauthListen(const char* identifier);
// Test hook: the next thread that asks a scope runs `hook` after it has taken
// the scope's listeners and before it calls them, the window in which a
// listener being removed can still be entered.
void BeforeNextKauthCall(std::function<void()> hook);

}  // namespace kpi
