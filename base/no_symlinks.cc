#include "base/no_symlinks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace tavro::base {
namespace {

#if defined(O_PATH)
// Folders on the way are only searched, never read: a folder the caller may
// enter but not list is still passed.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

bool Creates(int flags) {
#if defined(O_TMPFILE)
  if ((flags & O_TMPFILE) == O_TMPFILE) return true;
#endif
  return (flags & O_CREAT) != 0;
}

// Opens `name` in `dir` without following it. ENOTDIR for a link opened as a
// folder (O_PATH|O_NOFOLLOW opens the link itself), and an O_PATH descriptor
// of a link, both become ELOOP, so every link on the way reads the same.
int OpenAt(int dir, const char* name, int flags, mode_t mode) {
  int fd = ::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, Creates(flags) ? mode : 0);
  if (fd < 0) {
    int err = errno;
    struct stat st;
    if (err == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      err = ELOOP;
    }
    errno = err;
  }
  return fd;
}

// An O_PATH descriptor may name a link itself; a link is never handed out.
int RefuseLink(int fd) {
  if (fd < 0) return fd;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

int WalkOpen(const std::string& path, int flags, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<std::string> parts;
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) parts.emplace_back(path, at, end - at);  // "a//b" has no empty part
    at = end + 1;
  }
  if (parts.empty()) parts.emplace_back(".");
  UniqueFd cur(::open(path[0] == '/' ? "/" : ".", kFolderFlags & ~O_NOFOLLOW));
  if (!cur.valid()) return -1;
  // Every component but the last is entered as a folder.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(OpenAt(cur.get(), parts[i].c_str(), kFolderFlags, 0));
    if (!next.valid()) return -1;
    cur = std::move(next);
  }
  // A trailing slash asks for a folder, as the kernel reads it.
  int last = flags;
  if (path.size() > 1 && path.back() == '/') last |= O_DIRECTORY;
  return OpenAt(cur.get(), parts.back().c_str(), last, mode);
}

bool PathOnly(int flags) {
#if defined(O_PATH)
  return (flags & O_PATH) != 0;
#else
  (void)flags;
  return false;
#endif
}

#if defined(__linux__) && defined(SYS_openat2)
std::atomic<bool> g_no_openat2{false};

// -1 with errno ENOSYS when the kernel has no openat2.
int Openat2(const std::string& path, int flags, mode_t mode) {
  if (g_no_openat2.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  // RESOLVE_NO_SYMLINKS refuses a link in the last place too, unless
  // O_PATH|O_NOFOLLOW asks for the link itself.
  how.flags = static_cast<uint64_t>((flags & ~O_NOFOLLOW) | O_CLOEXEC);
  how.mode = Creates(flags) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) g_no_openat2.store(true, std::memory_order_relaxed);
    return -1;
  }
}
#endif

int Open(const std::string& path, int flags, mode_t mode) {
#if defined(__linux__) && defined(SYS_openat2)
  int fd = Openat2(path, flags, mode);
  if (fd >= 0 || errno != ENOSYS) return fd;
#endif
  return WalkOpen(path, flags, mode);
}

}  // namespace

Result<UniqueFd> OpenNoSymlinks(const std::string& path, int flags, mode_t mode) {
  int fd = Open(path, flags, mode);
  if (PathOnly(flags)) fd = RefuseLink(fd);
  if (fd < 0) return FsError("open", path, errno);
  return UniqueFd(fd);
}

bool OpenParentNoSymlinks(const std::string& path, ParentFolder* out, int* err) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    *err = EINVAL;
    return false;
  }
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = Open(dir, kFolderFlags, 0);
  if (fd < 0) {
    *err = errno;
    return false;
  }
  out->fd.Reset(fd);
  out->name = std::move(name);
  return true;
}

Result<ParentFolder> OpenParentNoSymlinks(const std::string& path) {
  ParentFolder out;
  int err = 0;
  if (!OpenParentNoSymlinks(path, &out, &err)) return FsError("open", path, err);
  return out;
}

int UnlinkIfSame(int dir, const std::string& name, const struct stat& want) {
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (now.st_dev != want.st_dev || now.st_ino != want.st_ino) return ESTALE;
  if (::unlinkat(dir, name.c_str(), 0) != 0) return errno;
  return 0;
}

namespace internal {
Result<UniqueFd> OpenNoSymlinksByWalk(const std::string& path, int flags, mode_t mode) {
  int fd = WalkOpen(path, flags, mode);
  if (PathOnly(flags)) fd = RefuseLink(fd);
  if (fd < 0) return FsError("open", path, errno);
  return UniqueFd(fd);
}
}  // namespace internal

}  // namespace tavro::base
