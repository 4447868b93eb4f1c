// Path predicates for walks and scans: true leaves a path out, and for a
// folder also keeps the walk out of it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "compat/volumes.h"

namespace tavro::platform {

// (path, is_dir) -> leave it out. An empty function is "no filter".
using FilterPath = std::function<bool(std::string_view path, bool is_dir)>;

// Folders of system bookkeeping that scans pass over.
inline constexpr std::string_view kFseventsFolder = "/.fseventsd/";
inline constexpr std::string_view kSpotlightFolder = "/.Spotlight-V100/";
// Time Machine local snapshots.
inline constexpr std::string_view kMobileBackupsFolder = "/.MobileBackups/";
inline constexpr std::string_view kVolumesMobileBackupsFolder = "/Volumes/MobileBackups/";
// Where other volumes are mounted.
inline constexpr std::string_view kVolumesPrefix = "/Volumes/";
inline constexpr std::string_view kDataVolumesPrefix = "/System/Volumes/Data/Volumes";

// Whether `path` is `dir` or lies beneath it, by exact text (no cleaning):
// "/a" and "/a/" and "/a/b" are in "/a/"; "/aX" is not.
bool AbsPathInDir(std::string_view path, std::string_view dir);

// rhs alone when lhs is empty, lhs alone when rhs is empty, otherwise lhs
// || rhs with lhs asked first. Both empty gives an empty filter.
FilterPath FilterPathCombine(FilterPath lhs, FilterPath rhs);

// True inside the system bookkeeping folders.
bool SysFolderFilterPath(std::string_view path, bool is_dir);

// True for the Time Machine folders and everything in them.
FilterPath TimeMachineFilterPath();

// True for paths under the volume folders whose file system is not local;
// a path whose file system cannot be asked is let through.
FilterPath ExternalVolumesFilter();
FilterPath ExternalVolumesFilter(std::shared_ptr<compat::VolumeInfo> volumes);

}  // namespace tavro::platform
