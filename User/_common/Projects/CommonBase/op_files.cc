/*
 * Checks, links, copies, moves and deletes files and folders through POSIX calls, and returns the
 * outcome as a number instead of throwing its own errors. The checks rest on one helper that
 * compares an object's kind, and the link functions build on a reader that finds a link's target.
 * Moves are made of a copy followed by a delete, and the delete runs only after the copy returned
 * 0. Tree operations call themselves for each sub-folder and keep one directory open per level.
 */
#include "User/_common/Projects/CommonBase/op_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "User/_common/Projects/CommonBase/self_process.h"

namespace qx::common {
namespace {

// Gives three kinds of answer: 0 for a match, a positive errno when the object cannot be examined,
// and -1 when it exists but is something else. With follow false a link is judged itself, not its
// target.
int Kind(const char* path, bool follow, mode_t kind) {
  if (path == nullptr) return EINVAL;
  struct stat st;
  if ((follow ? stat(path, &st) : lstat(path, &st)) != 0) return errno;
  return (st.st_mode & S_IFMT) == kind ? 0 : -1;
}

// Copies all or nothing, with the terminator counted: "/a" needs a size of 3. On failure the
// buffer is not touched.
int CopyOut(const std::string& value, char* out, size_t size) {
  if (out == nullptr || value.size() + 1 > size) return ENAMETOOLONG;
  memcpy(out, value.c_str(), value.size() + 1);
  return 0;
}

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The link's target, relative targets tried as given and then beside the link.
int ReadLinkTarget(const std::string& link, std::string* target) {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is kept back for the zero set below.
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  if (n < 0) return errno;
  buf[n] = '\0';
  *target = buf;
  // As given means relative to the process's working folder. If "b" does not exist there, the link
  // "/a/l" to "b" yields "/a/b", without a check that this exists.
  if ((*target)[0] != '/' && access(target->c_str(), F_OK) != 0) *target = FolderOf(link) + "/" + *target;
  return 0;
}

// The mask drops the file type bits, so callers can pass a whole st_mode.
int Chmod(const char* path, mode_t mode) { return chmod(path, mode & 07777) == 0 ? 0 : errno; }

}  // namespace

int VerifyIsFolder(const char* path) { return Kind(path, true, S_IFDIR); }
int VerifyIsFile(const char* path) { return Kind(path, true, S_IFREG); }

int VerifyIsLinkFolder(const char* path) {
  // The link itself is checked first, because the folder check follows links and would accept a
  // real folder as well.
  int link = Kind(path, false, S_IFLNK);
  if (link != 0) return link;
  return VerifyIsFolder(path);
}

bool VerifyIsFileIn(const char* path, size_t length) {
  // The text need not be terminated at length, but a terminator before it makes the answer false.
  if (path == nullptr || length == 0 || length >= kOpPathMax || strnlen(path, length) < length) return false;
  return VerifyIsFile(std::string(path, length).c_str()) == 0;
}

bool VerifyIsFileOrFolder(const char* path) { return VerifyIsFile(path) == 0 || VerifyIsFolder(path) == 0; }

int GetFolderByLinkBase(const char* link, char* out, size_t size, uint32_t flags) {
  if (link == nullptr) return EINVAL;
  int is_link = Kind(link, false, S_IFLNK);
  // Positive means the path could not be examined; the -1 for an object that is no link goes on to
  // the folder case.
  if (is_link > 0) return is_link;
  if (is_link != 0) {
    if ((flags & kLinkFolderIsItself) && VerifyIsFolder(link) == 0) return CopyOut(link, out, size);
    return EINVAL;
  }
  std::string target;
  int err = ReadLinkTarget(link, &target);
  if (err != 0) return err;
  // Only one further link is followed. A target that is missing or no link is returned as it
  // stands.
  if ((flags & kLinkFollowTwice) && Kind(target.c_str(), false, S_IFLNK) == 0) {
    std::string next;
    err = ReadLinkTarget(target, &next);
    if (err != 0) return err;
    target = next;
  }
  return CopyOut(target, out, size);
}

int GetFolderByLinkInFolder(const char* folder, const char* name, char* out, size_t size, uint32_t flags) {
  if (name == nullptr) return EINVAL;
  std::string base;
  if (folder != nullptr) {
    base = folder;
  } else {
    int err = GetPathToCurrentFolder(&base);
    if (err != 0) return err;
  }
  std::string path = base + "/" + name;
  if (path.size() >= kOpPathMax) return ENAMETOOLONG;
  return GetFolderByLinkBase(path.c_str(), out, size, flags);
}

int GetFullPathFolder(const char* path, char* out, size_t size) {
  char target[kOpPathMax];
  int err = GetFolderByLinkBase(path, target, sizeof(target), kLinkFolderIsItself);
  if (err != 0) return err;
  char resolved[PATH_MAX];
  // realpath needs the object to exist, so a dangling link ends here with an errno.
  if (realpath(target, resolved) == nullptr) return errno;
  return CopyOut(resolved, out, size);
}

int CreateLink(const char* link, const char* target) {
  if (link == nullptr || target == nullptr) return EINVAL;
  // Only a link is removed to make room. A file or folder at that path stays, and symlink then
  // fails with EEXIST.
  if (Kind(link, false, S_IFLNK) == 0 && unlink(link) != 0) return errno;
  return symlink(target, link) == 0 ? 0 : errno;
}

// unlink removes the link itself and leaves its target alone.
int DeleteLink(const char* path) { return path == nullptr ? EINVAL : unlink(path) == 0 ? 0 : errno; }
int DeleteFile(const char* path) { return DeleteLink(path); }

int MakeFolder(const char* path) {
  if (path == nullptr || *path == '\0') return EINVAL;
  std::string p = path;
  if (p.size() >= kOpPathMax) return ENAMETOOLONG;
  // Creates each leading part in turn: "/a/b" makes "/a" at i = 2 and "/a/b" at i = 4. Starting at
  // 1 skips the root slash.
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i != p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  // EEXIST was accepted for every part, so this check tells an existing folder from a file of that
  // name.
  return VerifyIsFolder(path) == 0 ? 0 : EEXIST;
}

int DeleteFolder(const char* path) {
  if (path == nullptr) return EINVAL;
  struct stat st;
  // lstat matters here: a link to a folder counts as a link and is unlinked, so the tree behind it
  // survives.
  if (lstat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return unlink(path) == 0 ? 0 : errno;
  DIR* dir = opendir(path);
  if (dir == nullptr) return errno;
  int err = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string child = std::string(path) + "/" + e->d_name;
    int r = DeleteFolder(child.c_str());
    // Keeps the first error but goes on with the other entries, so as much as possible is removed.
    if (err == 0) err = r;
  }
  closedir(dir);
  if (err != 0) return err;
  return rmdir(path) == 0 ? 0 : errno;
}

int CopyFileInternal(const char* source, const char* destination, uint32_t mode) {
  if (source == nullptr || destination == nullptr) return EINVAL;
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  struct stat st;
  if (fstat(in, &st) != 0) {
    int err = errno;
    close(in);
    return err;
  }
  // Checked before the destination is opened, since opening truncates it; a source of the wrong
  // kind leaves it unchanged.
  if (!S_ISREG(st.st_mode)) {
    close(in);
    return -1;
  }
  int out = open(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first because close can overwrite errno.
    int err = errno;
    close(in);
    return err;
  }
  int err = 0;
  char block[1024];
  for (;;) {
    ssize_t n = read(in, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take less than asked: if 600 of 1024 bytes go out, the next round sends the
    // remaining 424.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, block + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errno;
        break;
      }
      done += w;
    }
    if (err != 0) break;
  }
  close(in);
  // close can report a write error that came late; it counts unless an earlier error is already
  // held.
  if (close(out) != 0 && err == 0) err = errno;
  if (err != 0) return err;
  // Set explicitly because the mode given to open is reduced by the umask and does not apply to an
  // existing file.
  return Chmod(destination, mode == kCopySourceMode ? st.st_mode : mode);
}

int CopyFileUpgrade(const char* source, const char* destination) {
  if (destination == nullptr) return EINVAL;
  struct stat st;
  // Any stat failure is treated as no destination, and the source's permissions are used.
  if (stat(destination, &st) != 0) return CopyFileInternal(source, destination, kCopySourceMode);
  return CopyFileInternal(source, destination, st.st_mode & 07777);
}

int CopyFolderInternal(const char* source, const char* destination, uint32_t mode) {
  if (source == nullptr || destination == nullptr) return EINVAL;
  struct stat st;
  if (stat(source, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return -1;
  // The top destination must exist already; only sub-folders are created here.
  if (VerifyIsFolder(destination) != 0) return ENOENT;
  DIR* dir = opendir(source);
  if (dir == nullptr) return errno;
  int err = 0;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    std::string from = std::string(source) + "/" + e->d_name, to = std::string(destination) + "/" + e->d_name;
    // A path at the limit stops the copy, and like any other error it leaves the entries copied so
    // far in place.
    if (from.size() >= kOpPathMax || to.size() >= kOpPathMax) {
      err = ENAMETOOLONG;
      break;
    }
    struct stat child;
    if (lstat(from.c_str(), &child) != 0) {
      err = errno;
      break;
    }
    if (S_ISLNK(child.st_mode)) {
      char target[PATH_MAX];
      ssize_t n = readlink(from.c_str(), target, sizeof(target) - 1);
      if (n < 0) {
        err = errno;
        break;
      }
      target[n] = '\0';
      // The link text is copied unchanged, so a relative link then refers to places near the copy.
      err = CreateLink(to.c_str(), target);
    } else if (S_ISDIR(child.st_mode)) {
      // An existing sub-folder is merged into and keeps its mode, because the recursive call
      // passes kCopyKeepMode.
      if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) {
        err = errno;
        break;
      }
      err = CopyFolderInternal(from.c_str(), to.c_str(), kCopyKeepMode);
    } else if (S_ISREG(child.st_mode)) {
      err = CopyFileInternal(from.c_str(), to.c_str(), kCopySourceMode);
    }  // devices, sockets and pipes are not copied
    if (err != 0) break;
  }
  closedir(dir);
  if (err != 0 || mode == kCopyKeepMode) return err;
  // Applied last, so that a mode without write permission cannot block adding the entries.
  return Chmod(destination, mode == kCopySourceMode ? st.st_mode : mode);
}

int Copy(const char* source, const char* destination, uint32_t mode) {
  // Mode 0 keeps the destination's permissions in both branches: it equals kCopyKeepMode for
  // folders and selects the upgrade copy for files.
  if (VerifyIsFolder(source) == 0) return CopyFolderInternal(source, destination, mode);
  if (mode == 0) return CopyFileUpgrade(source, destination);
  return CopyFileInternal(source, destination, mode);
}

int Replace(const char* source, const char* destination) {
  // This check follows links, but DeleteFolder does not: for a link to a folder the contents are
  // copied and only the link is removed.
  bool folder = VerifyIsFolder(source) == 0;
  int err = Copy(source, destination, kCopySourceMode);
  if (err != 0) return err;
  return folder ? DeleteFolder(source) : DeleteFile(source);
}

int ReplaceFile(const char* source, const char* destination) {
  int err = CopyFile(source, destination);
  return err != 0 ? err : DeleteFile(source);
}

int ReplaceFileUpgrade(const char* source, const char* destination) {
  int err = CopyFileUpgrade(source, destination);
  return err != 0 ? err : DeleteFile(source);
}

int RenameOrMove(const char* source, const char* destination) {
  if (source == nullptr || destination == nullptr) return EINVAL;
  if (rename(source, destination) == 0) return 0;
  // EXDEV means the two paths are on different file systems, where rename cannot work; other
  // errors are final.
  if (errno != EXDEV) return errno;
  if (VerifyIsFolder(source) == 0) {
    // CopyFolderInternal demands an existing destination, so it is made first; its permissions are
    // then set from the source by the copy.
    int err = MakeFolder(destination);
    if (err != 0) return err;
  }
  return Replace(source, destination);
}

}  // namespace qx::common
