/*
 * Keeps one process-wide list of scope listeners and calls the matching ones when an access is
 * authorized or a file operation is reported. Both paths copy the matching listeners under the
 * lock, run the one-shot hook, then call back with the lock released, so a callback may itself add
 * or remove listeners. Shared ownership keeps a listener's record alive through such a call even
 * if it is unlisted meanwhile; the data behind idata gets no such protection.
 */
#include "Kernel/kpi/kauth.h"

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kpi {

struct kauth_listener {
  std::string scope;
  kauth_scope_callback_t callback;
  void* idata;
};

namespace {

struct Scopes {
  std::mutex mu;
  std::vector<std::shared_ptr<kauth_listener>> listeners;
  // Each entry stands for one failure, so a scope queued twice makes two listens fail.
  std::vector<std::string> fail_next;
  std::function<void()> before_next_call;
};

Scopes& S() {
  static Scopes s;
  return s;
}

std::vector<std::shared_ptr<kauth_listener>> ListenersOf(const char* scope) {
  Scopes& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  std::vector<std::shared_ptr<kauth_listener>> out;
  for (auto& x : s.listeners) {
    if (x->scope == scope) out.push_back(x);
  }
  return out;
}

void RunBeforeCallHook() {
  std::function<void()> hook;
  {
    Scopes& s = S();
    std::lock_guard<std::mutex> l(s.mu);
    // The swap empties the slot, so a hook runs once. It is called after the lock is released
    // because it may unlisten, which takes the same mutex.
    hook.swap(s.before_next_call);
  }
  if (hook) hook();
}

}  // namespace

kauth_listener_t kauth_listen_scope(const char* identifier, kauth_scope_callback_t callback, void* idata) {
  if (!identifier || !callback) return nullptr;
  Scopes& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  for (auto it = s.fail_next.begin(); it != s.fail_next.end(); ++it) {
    if (*it == identifier) {
      s.fail_next.erase(it);
      return nullptr;
    }
  }
  auto x = std::make_shared<kauth_listener>(kauth_listener{identifier, callback, idata});
  s.listeners.push_back(x);
  // The list owns the record behind this handle. Unlisten only compares the address, so a null or
  // unknown handle changes nothing.
  return x.get();
}

void kauth_unlisten_scope(kauth_listener_t listener) {
  Scopes& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  for (auto it = s.listeners.begin(); it != s.listeners.end(); ++it) {
    if (it->get() == listener) {
      s.listeners.erase(it);
      return;
    }
  }
}

int kauth_authorize_vnode(kauth_cred_t cred, kauth_action_t action, vfs_context_t ctx, vnode_t vp, vnode_t dvp) {
  int error = 0;
  bool allow = false;
  auto listeners = ListenersOf(KAUTH_SCOPE_VNODE);
  RunBeforeCallHook();
  for (auto& x : listeners) {
    int r = x->callback(cred, x->idata, action, reinterpret_cast<uintptr_t>(ctx), reinterpret_cast<uintptr_t>(vp),
                        reinterpret_cast<uintptr_t>(dvp), reinterpret_cast<uintptr_t>(&error));
    // A deny ends the loop at once: later listeners are not asked, and an earlier allow is
    // overruled.
    if (r == KAUTH_RESULT_DENY) return KAUTH_RESULT_DENY;
    if (r == KAUTH_RESULT_ALLOW) allow = true;
  }
  return allow ? KAUTH_RESULT_ALLOW : KAUTH_RESULT_DEFER;
}

void kauth_authorize_fileop(kauth_cred_t cred, int kind, uintptr_t arg0, uintptr_t arg1, uintptr_t arg2) {
  auto listeners = ListenersOf(KAUTH_SCOPE_FILEOP);
  RunBeforeCallHook();
  for (auto& x : listeners) {
    x->callback(cred, x->idata, kind, arg0, arg1, arg2, 0);
  }
}

int KauthListenerCount(const char* identifier) { return static_cast<int>(ListenersOf(identifier).size()); }

void FailNextKauthListen(const char* identifier) {
  Scopes& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.fail_next.emplace_back(identifier);
}

void BeforeNextKauthCall(std::function<void()> hook) {
  Scopes& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  s.before_next_call = std::move(hook);
}

}  // namespace kpi
