// File and folder operations of the support layer. Integer results are 0,
// an errno value, -1 (the object is of another kind) or ENAMETOOLONG (a
// path or an out buffer too small).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace qx::common {

// Permission modes of the copy operations.
constexpr uint32_t kCopyKeepMode = 0;           // folders: leave the destination's mode
constexpr uint32_t kCopySourceMode = 0xFFFF;    // copy the source's permissions
constexpr size_t kOpPathMax = 1024;

int VerifyIsFolder(const char* path);
int VerifyIsFile(const char* path);
// 0 for a symbolic link that leads to a folder.
int VerifyIsLinkFolder(const char* path);
// Whether the first `length` characters of `path` name a regular file.
bool VerifyIsFileIn(const char* path, size_t length);
bool VerifyIsFileOrFolder(const char* path);

// Flags of GetFolderByLinkBase.
constexpr uint32_t kLinkFollowTwice = 0x1;     // a target that is a link is followed once more
constexpr uint32_t kLinkFolderIsItself = 0x2;  // a folder that is not a link gives its own path
// The target of the symbolic link `link` into `out`; a relative target is
// taken relative to the link's folder when it does not exist as given.
int GetFolderByLinkBase(const char* link, char* out, size_t size, uint32_t flags);
inline int GetFolderByLink(const char* link, char* out, size_t size) { return GetFolderByLinkBase(link, out, size, 0); }
// The same for folder "/" name, the executable's folder when `folder` is null.
int GetFolderByLinkInFolder(const char* folder, const char* name, char* out, size_t size, uint32_t flags);
// The link's target (a folder that is no link stands for itself), resolved
// to its real path.
int GetFullPathFolder(const char* path, char* out, size_t size);

// A symbolic link at `link`; an existing link there is replaced.
int CreateLink(const char* link, const char* target);
int DeleteLink(const char* path);
int DeleteFile(const char* path);
// The folder and its missing parents with mode 0755; an existing folder is success.
int MakeFolder(const char* path);
// Removes a folder tree; links inside are removed, never followed.
int DeleteFolder(const char* path);

// Copies in 1024-byte blocks into a destination created or truncated with
// mode 0644; then kCopySourceMode copies the source's permissions and a
// smaller mode is set as given.
int CopyFileInternal(const char* source, const char* destination, uint32_t mode);
inline int CopyFile(const char* source, const char* destination) {
  return CopyFileInternal(source, destination, kCopySourceMode);
}
// Like CopyFile, but an existing destination keeps its permissions.
int CopyFileUpgrade(const char* source, const char* destination);
// Copies the contents of a folder into an existing folder (sub-folders with
// mode 0755, files with their permissions, links as links); then
// kCopyKeepMode keeps, kCopySourceMode copies and any other mode sets the
// destination folder's permissions.
int CopyFolderInternal(const char* source, const char* destination, uint32_t mode);
inline int CopyFolder(const char* source, const char* destination) {
  return CopyFolderInternal(source, destination, kCopySourceMode);
}
// A folder is copied as a folder; a file with mode 0 as an upgrade, else
// with the mode.
int Copy(const char* source, const char* destination, uint32_t mode);
// Copy, then remove the source when the copy succeeded.
int Replace(const char* source, const char* destination);
int ReplaceFile(const char* source, const char* destination);
int ReplaceFileUpgrade(const char* source, const char* destination);
// Rename; across file systems copy and remove.
int RenameOrMove(const char* source, const char* destination);

}  // namespace qx::common
