/*
 * Decides by path alone, or by asking a VolumeInfo, whether a walk leaves a path out. The
 * fixed-folder tests rest on AbsPathInDir, and the factories return closures that
 * FilterPathCombine can chain into one.
 */
#include "core/platform/filters.h"

#include <string>

namespace tavro::platform {

bool AbsPathInDir(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir.empty() || path.empty()) return false;
  bool dir_slash = dir.back() == '/';
  if (dir_slash && path == dir.substr(0, dir.size() - 1)) return true;
  if (path.size() > dir.size() && path.substr(0, dir.size()) == dir) {
    // Without a closing slash in dir the next character decides: for "/a", "/a/b" has '/' at index
    // 2 and is inside, "/ab" has 'b' and is not.
    return dir_slash || path[dir.size()] == '/';
  }
  return false;
}

FilterPath FilterPathCombine(FilterPath lhs, FilterPath rhs) {
  if (!lhs) return rhs;
  if (!rhs) return lhs;
  return [lhs = std::move(lhs), rhs = std::move(rhs)](std::string_view path, bool is_dir) {
    return lhs(path, is_dir) || rhs(path, is_dir);
  };
}

bool SysFolderFilterPath(std::string_view path, bool) {
  return AbsPathInDir(path, kFseventsFolder) || AbsPathInDir(path, kSpotlightFolder);
}

FilterPath TimeMachineFilterPath() {
  return [](std::string_view path, bool) {
    for (auto folder : {kMobileBackupsFolder, kVolumesMobileBackupsFolder}) {
      if (path == folder || AbsPathInDir(path, folder)) return true;
    }
    return false;
  };
}

FilterPath ExternalVolumesFilter() { return ExternalVolumesFilter(std::make_shared<compat::StatfsVolumeInfo>()); }

FilterPath ExternalVolumesFilter(std::shared_ptr<compat::VolumeInfo> volumes) {
  return [volumes = std::move(volumes)](std::string_view path, bool) {
    for (auto prefix : {kVolumesPrefix, kDataVolumesPrefix}) {
      // kVolumesPrefix ends in a slash, so "/Volumes" itself is skipped without a lookup;
      // kDataVolumesPrefix has none, so its own folder is asked about.
      if (path.substr(0, prefix.size()) != prefix) continue;
      if (auto local = volumes->IsLocal(std::string(path))) return !*local;
    }
    return false;
  };
}

}  // namespace tavro::platform
