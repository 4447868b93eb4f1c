/*
 * Mutes and unmutes processes and paths on an Endpoint Security client, so that the system stops
 * sending their events. The Apple kind acts only while enabled: Toggle saves the process mutes
 * when switching off and replays them when switching on, and muted_paths_ remembers the path set
 * across both. The custom kind mutes nothing but pid 0 and its own process.
 */
#include "src/Varrowin/Varrowin/CachingOptions.h"

#include <unistd.h>

#include <cstdlib>

// The token array comes from es_muted_processes, which leaves it to the caller to free.
ExceptionCacheState::~ExceptionCacheState() { free(tokens_); }

namespace {
std::unique_ptr<ExceptionCacheState> MutedState(es_client_t* client) {
  size_t count = 0;
  audit_token_t* tokens = nullptr;
  if (es_muted_processes(client, &count, &tokens) != ES_RETURN_SUCCESS) return nullptr;
  return std::make_unique<ExceptionCacheState>(count, tokens);
}
}  // namespace

CustomExceptionCache::CustomExceptionCache() : own_pid_(getpid()) {}

void CustomExceptionCache::Add(es_client_t* client, const audit_token_t& token) {
  int pid = audit_token_to_pid(token);
  if (client != nullptr && (pid == 0 || pid == own_pid_)) es_mute_process(client, &token);
}

AppleExceptionCache::AppleExceptionCache() : own_pid_(getpid()) { muted_paths_.max_load_factor(1.0); }

bool AppleExceptionCache::IsCached(const ExceptionCacheState* state, int pid) {
  if (state == nullptr || !enabled_) return false;
  for (size_t i = 0; i < state->count(); ++i) {
    if (audit_token_to_pid(state->tokens()[i]) == pid) return true;
  }
  return false;
}

void AppleExceptionCache::Invalidate(es_client_t* client, const ExceptionCacheState* state, int pid) {
  // Pid 0 and the own process stay muted even when asked for.
  if (client == nullptr || state == nullptr || !enabled_ || pid == 0 || pid == own_pid_) return;
  for (size_t i = 0; i < state->count(); ++i) {
    if (audit_token_to_pid(state->tokens()[i]) == pid) {
      es_unmute_process(client, &state->tokens()[i]);
      return;
    }
  }
}

void AppleExceptionCache::Add(es_client_t* client, const audit_token_t& token) {
  if (client != nullptr && enabled_) es_mute_process(client, &token);
}

void AppleExceptionCache::OnUpdate(es_client_t* client, const std::unordered_set<std::string>& paths) {
  if (client == nullptr || !enabled_) return;
  // If no muted path was dropped, only the new ones are added: {a} to {a, b} mutes just b. Going
  // from {a, b} to {c} unmutes everything and then mutes c.
  bool subset = true;
  for (const auto& p : muted_paths_) subset = subset && paths.count(p) != 0;
  if (subset) {
    for (const auto& p : paths) {
      if (!muted_paths_.count(p)) es_mute_path_literal(client, p.c_str());
    }
  } else {
    es_unmute_all_paths(client);
    for (const auto& p : paths) es_mute_path_literal(client, p.c_str());
  }
  muted_paths_ = paths;
}

void AppleExceptionCache::ClearAllPaths(es_client_t* client) {
  if (client == nullptr || !enabled_) return;
  es_unmute_all_paths(client);
  muted_paths_.clear();
}

bool AppleExceptionCache::Toggle(es_client_t* client, bool enable) {
  if (client == nullptr) return false;
  bool expected = !enable;
  // Only a call that really flips the state goes on; repeating the current state returns false and
  // touches no mutes.
  if (!enabled_.compare_exchange_strong(expected, enable)) return false;
  if (enable) {
    if (saved_) {
      for (size_t i = 0; i < saved_->count(); ++i) es_mute_process(client, &saved_->tokens()[i]);
      saved_.reset();
    }
    for (const auto& p : muted_paths_) es_mute_path_literal(client, p.c_str());
  } else {
    // The list must be taken before the loop below unmutes its entries, or there would be nothing
    // to restore later.
    saved_ = MutedState(client);
    if (saved_) {
      for (size_t i = 0; i < saved_->count(); ++i) {
        int pid = audit_token_to_pid(saved_->tokens()[i]);
        if (pid != 0 && pid != own_pid_) es_unmute_process(client, &saved_->tokens()[i]);
      }
    }
    // muted_paths_ is deliberately left filled, since switching on again mutes from it.
    es_unmute_all_paths(client);
  }
  return true;
}

std::unique_ptr<ExceptionCacheState> AppleExceptionCache::GetExceptionCacheState(es_client_t* client) {
  if (client == nullptr || !enabled_) return nullptr;
  return MutedState(client);
}
