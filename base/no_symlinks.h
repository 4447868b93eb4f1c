// Opening paths without following a symbolic link in any component.
//
// Code that runs as root and acts on paths that other users can change (a
// detected file in a user's folder, a restore destination) must not be
// redirected by a folder swapped for a link between a check and a use. These
// helpers refuse every link on the way with ELOOP; the caller then acts
// through the descriptors they return (openat, fstatat, unlinkat, linkat),
// which keep naming the folders that were resolved whatever happens to the
// path afterwards.
//
// Linux resolves with openat2(RESOLVE_NO_SYMLINKS); where the kernel lacks
// it, and on other systems, a walk from "/" (or the working folder for a
// relative path) opens one component at a time with O_NOFOLLOW.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavro::base {

// Opens `path` with `flags` (O_NOFOLLOW and O_CLOEXEC are added; `mode`
// applies with O_CREAT). Errors are FsError("open", path, errno), ELOOP when
// a component is a symbolic link.
Result<UniqueFd> OpenNoSymlinks(const std::string& path, int flags, mode_t mode = 0);

// The folder that holds the last component of a path, and that component.
struct ParentFolder {
  UniqueFd fd;       // opened O_DIRECTORY, usable as the dirfd of *at calls
  std::string name;  // never empty, ".", ".." nor containing '/'
};

// Opens the folder that holds `path`'s last component without following a
// link on the way. The component itself is not looked at. A path whose last
// component is empty, "." or ".." is EINVAL.
Result<ParentFolder> OpenParentNoSymlinks(const std::string& path);

// The same with the errno value in `*err` instead of an Error, for code that
// maps errno values itself: the engine libraries, which are unloaded at run
// time and so must not fill the process-wide table of errno errors.
bool OpenParentNoSymlinks(const std::string& path, ParentFolder* out, int* err);

// Removes `name` from the folder `dir` only while that name still refers to
// `want` (same device and inode, the name itself not followed): a file put
// in its place is left alone, with ESTALE. Returns 0 or the errno value. The
// name can change between the check and the removal only by someone who may
// change that very folder.
int UnlinkIfSame(int dir, const std::string& name, const struct stat& want);

namespace internal {
// The component walk, used where openat2 is missing; exposed for tests.
Result<UniqueFd> OpenNoSymlinksByWalk(const std::string& path, int flags, mode_t mode);
}  // namespace internal

}  // namespace tavro::base
