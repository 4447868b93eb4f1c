// The pluggable caches: a verdict cache per file and exception caches per
// client, each either kept inside the provider (custom) or handed to the
// system's own caching and muting (Apple kind).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "src/Varrowin/Varrowin/VerdictCacheEx.h"
#include "src/Varrowin/platform/EndpointSecurity.h"

// Callers use one interface for both kinds and let the result of OnUpdate decide whether the
// answer to the system is marked cacheable.
class VerdictCache {
 public:
  virtual void Invalidate(const FileUnique& key) = 0;
  virtual bool Get(const FileUnique& key, uint32_t* bits) = 0;
  // Records a verdict a callback asked to cache; true when the system itself
  // should cache the answer.
  virtual bool OnUpdate(const FileUnique& key, bool allowed) = 0;
  virtual void Clear(es_client_t* client) = 0;
  virtual ~VerdictCache() = default;
};

class CustomVerdictCache : public VerdictCache {
 public:
  // Overwrites the stored verdict with 0, after which Get reports a miss for the key.
  void Invalidate(const FileUnique& key) override { cache_.update(key, 0, kVerdictOpReplace, 3); }
  bool Get(const FileUnique& key, uint32_t* bits) override { return cache_.get(key, bits); }
  bool OnUpdate(const FileUnique& key, bool allowed) override {
    // Stores 1 for allowed and 2 for denied. The newest verdict replaces the older one, so a
    // denial followed by an approval reads back as 1.
    cache_.update(key, allowed ? 1 : 2, kVerdictOpReplace, 3);
    // The verdict now lives in the own table, so the system is told not to cache it as well.
    return false;
  }
  void Clear(es_client_t*) override { cache_.clear(); }
  VerdictCacheEx& Table() { return cache_; }

 private:
  VerdictCacheEx cache_;
};

// Keeps no table: every Get misses, and OnUpdate asks for system caching each time. Dropping a
// single key has no effect here; only Clear empties the client's cache, as a whole.
class AppleVerdictCache : public VerdictCache {
 public:
  void Invalidate(const FileUnique&) override {}
  bool Get(const FileUnique&, uint32_t*) override { return false; }
  bool OnUpdate(const FileUnique&, bool) override { return true; }
  void Clear(es_client_t* client) override {
    if (client != nullptr) es_clear_cache(client);
  }
};

// The processes a client has muted, as the system lists them.
class ExceptionCacheState {
 public:
  // Takes ownership of tokens, which must come from malloc because the destructor calls free.
  // Copying is deleted so that the array is not freed twice.
  ExceptionCacheState(size_t count, audit_token_t* tokens) : count_(count), tokens_(tokens) {}
  ~ExceptionCacheState();
  ExceptionCacheState(const ExceptionCacheState&) = delete;
  ExceptionCacheState& operator=(const ExceptionCacheState&) = delete;
  size_t count() const { return count_; }
  // Valid only as long as this object lives.
  const audit_token_t* tokens() const { return tokens_; }

 private:
  size_t count_;
  audit_token_t* tokens_;
};

// A caller fetches one state with GetExceptionCacheState and passes it to IsCached and Invalidate,
// so several pids can be checked against a single listing. The state is a snapshot and does not
// follow later mutes. It may be null, which both kinds accept.
class ExceptionCache {
 public:
  virtual bool IsCached(const ExceptionCacheState* state, int pid) = 0;
  virtual void Invalidate(es_client_t* client, const ExceptionCacheState* state, int pid) = 0;
  virtual void Add(es_client_t* client, const audit_token_t& token) = 0;
  virtual void OnUpdate(es_client_t* client, const std::unordered_set<std::string>& paths) = 0;
  virtual void ClearAllPaths(es_client_t* client) = 0;
  virtual bool Toggle(es_client_t* client, bool enable) = 0;
  virtual std::unique_ptr<ExceptionCacheState> GetExceptionCacheState(es_client_t* client) = 0;
  virtual ~ExceptionCache() = default;
};

class CustomExceptionCache : public ExceptionCache {
 public:
  CustomExceptionCache();
  bool IsCached(const ExceptionCacheState*, int) override { return false; }
  void Invalidate(es_client_t*, const ExceptionCacheState*, int) override {}
  void Add(es_client_t* client, const audit_token_t& token) override;
  void OnUpdate(es_client_t*, const std::unordered_set<std::string>&) override {}
  void ClearAllPaths(es_client_t*) override {}
  // There is nothing to switch, so it reports success even for a null client or a repeated state.
  bool Toggle(es_client_t*, bool) override { return true; }
  std::unique_ptr<ExceptionCacheState> GetExceptionCacheState(es_client_t*) override { return nullptr; }

 private:
  int own_pid_;
};

// Starts disabled. Until Toggle switches it on, adding, updating, invalidating and clearing do
// nothing, and no state is returned.
class AppleExceptionCache : public ExceptionCache {
 public:
  AppleExceptionCache();
  bool IsCached(const ExceptionCacheState* state, int pid) override;
  void Invalidate(es_client_t* client, const ExceptionCacheState* state, int pid) override;
  void Add(es_client_t* client, const audit_token_t& token) override;
  void OnUpdate(es_client_t* client, const std::unordered_set<std::string>& paths) override;
  void ClearAllPaths(es_client_t* client) override;
  bool Toggle(es_client_t* client, bool enable) override;
  std::unique_ptr<ExceptionCacheState> GetExceptionCacheState(es_client_t* client) override;
  // The set is kept while the cache is off, so it can list paths that are not muted at the moment.
  const std::unordered_set<std::string>& MutedPaths() const { return muted_paths_; }

 private:
  int own_pid_;
  std::atomic<bool> enabled_{false};
  // Process mutes taken at switch-off and replayed at the next switch-on; null while enabled.
  std::unique_ptr<ExceptionCacheState> saved_;
  // The last set passed to OnUpdate while enabled, against which the next one is compared.
  std::unordered_set<std::string> muted_paths_;
};
