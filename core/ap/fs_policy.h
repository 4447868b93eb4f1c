// Folders that no process reaching the agent may touch: a request for a path
// in or under a protected folder, and not in or under an exception, is
// denied before any scan.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/ap/config.h"
#include "core/log/logger.h"

namespace tavro::ap {

// Lower-cased (Unicode, invalid bytes kept) and cleaned lexically; nullopt
// when the result is not absolute or is the root alone.
std::optional<std::string> NormalizePath(std::string_view path);
// True when `path` begins with `prefix` followed by "/" (never for equal
// paths; /a/bc is not under /a/b).
bool PathHasPrefix(std::string_view path, std::string_view prefix);

// Lets the sets be searched with a string_view (an ancestor of a path)
// without building a string for each lookup.
struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// A set of normalised folders where a member never lies under another.
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;
// Merges a configured list entry by entry, warning about and skipping
// entries that cannot be normalised or are already covered.
PathSet ZipPaths(const std::vector<std::string>& paths, const log::Logger& log);

class FsPolicy {
 public:
  FsPolicy(const FsPolicyConfig& config, log::Logger log);

  bool IsProtected(std::string_view path) const;
  // True when the path was protected already (nothing added).
  bool Protect(std::string_view path);
  // True when the path was excepted already (nothing added).
  bool Except(std::string_view path);

  int32_t ProtectedCount() const { return protected_len_.load(std::memory_order_acquire); }
  int32_t ExceptedCount() const { return excepted_len_.load(std::memory_order_acquire); }

 private:
  // Whether `norm` equals or lies under a member of `set`.
  static bool Covers(const PathSet& set, const std::string& norm);
  bool IsProtectedNormalized(const std::string& norm) const;

  mutable std::shared_mutex mu_;  // readers on every request, writers rare
  PathSet protected_;
  std::atomic<int32_t> protected_len_{0};
  PathSet excepted_;
  std::atomic<int32_t> excepted_len_{0};
  log::Logger log_;
};

}  // namespace tavro::ap
