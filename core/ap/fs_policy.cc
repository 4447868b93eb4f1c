#include "core/ap/fs_policy.h"

#include <mutex>

#include "base/path.h"
#include "base/unicode.h"

namespace tavro::ap {
namespace {

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ",";
    out += v[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> NormalizePath(std::string_view path) {
  std::string clean = base::path::Clean(base::Utf8Lower(path));
  if (clean == "/" || !base::path::IsAbs(clean)) return std::nullopt;
  return clean;
}

bool PathHasPrefix(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
         path[prefix.size()] == '/';
}

// Entries that another one already covers change nothing and are common
// (the built-in exceptions list files inside the home, which is excepted
// whole): they are told at debug level only. A path that cannot be used is
// a warning, since whoever configured it expects it to count.
PathSet ZipPaths(const std::vector<std::string>& paths, const log::Logger& log) {
  PathSet set;
  for (const auto& entry : paths) {
    auto norm = NormalizePath(entry);
    if (!norm) {
      log.Warn("skipping (failed to normalize)", {{"path", entry}});
      continue;
    }
    if (set.count(*norm)) {
      log.Debug("already included", {{"path", *norm}});
      continue;
    }
    bool add = true;
    for (auto it = set.begin(); it != set.end(); ++it) {
      if (PathHasPrefix(*it, *norm)) {
        log.Debug("already included", {{"path", *it}, {"parent", *norm}});
        set.erase(it);
        break;
      }
      if (PathHasPrefix(*norm, *it)) {
        log.Debug("already included", {{"path", *norm}, {"parent", *it}});
        add = false;
        break;
      }
    }
    if (add) set.insert(std::move(*norm));
  }
  return set;
}

FsPolicy::FsPolicy(const FsPolicyConfig& config, log::Logger log) : log_(std::move(log)) {
  if (!config.protected_paths.empty()) {
    log_.Debug("protected: " + JoinComma(config.protected_paths));
  }
  if (!config.excepted_paths.empty()) {
    log_.Debug("exceptions: " + JoinComma(config.excepted_paths));
  }
  protected_ = ZipPaths(config.protected_paths, log_);
  protected_len_ = static_cast<int32_t>(protected_.size());
  excepted_ = ZipPaths(config.excepted_paths, log_);
  excepted_len_ = static_cast<int32_t>(excepted_.size());
}

bool FsPolicy::Covers(const PathSet& set, const std::string& norm) {
  if (set.empty()) return false;
  if (set.find(std::string_view(norm)) != set.end()) return true;
  // A member that `norm` lies under is `norm` cut at one of its separators:
  // one lookup per ancestor instead of one prefix test per member.
  std::string_view v(norm);
  for (size_t pos = v.rfind('/'); pos != std::string_view::npos && pos > 0; pos = v.rfind('/', pos - 1)) {
    if (set.find(v.substr(0, pos)) != set.end()) return true;
  }
  return false;
}

bool FsPolicy::IsProtectedNormalized(const std::string& norm) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return Covers(protected_, norm) && !Covers(excepted_, norm);
}

bool FsPolicy::IsProtected(std::string_view path) const {
  if (path.empty()) return false;
  if (protected_len_.load(std::memory_order_acquire) <= 0) return false;
  auto norm = NormalizePath(path);
  if (!norm) return false;
  return IsProtectedNormalized(*norm);
}

bool FsPolicy::Protect(std::string_view path) {
  auto norm = NormalizePath(path);
  if (!norm) return false;
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (Covers(protected_, *norm) && !Covers(excepted_, *norm)) return true;
  protected_.insert(*norm);
  protected_len_.fetch_add(1, std::memory_order_acq_rel);
  return false;
}

bool FsPolicy::Except(std::string_view path) {
  auto norm = NormalizePath(path);
  if (!norm) return false;
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (Covers(excepted_, *norm)) return true;
  excepted_.insert(*norm);
  excepted_len_.fetch_add(1, std::memory_order_acq_rel);
  return false;
}

}  // namespace tavro::ap
