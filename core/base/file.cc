/*
 * Reads whole files and creates folder chains through direct system calls, turning failures into
 * errors that name the operation and the path.
 */
#include "core/base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/path.h"
#include "core/base/unique_fd.h"

namespace tavro::base {

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FsError("open", path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read has consumed nothing, so the same read is tried again.
      if (errno == EINTR) continue;
      return FsError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FsError("mkdir", path, ENOTDIR);
  }
  std::string parent = path::Dir(path);
  // The recursion climbs until a parent exists or the path has no further parent to create.
  if (parent != path && parent != "." && parent != "/") {
    TAVRO_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FsError("mkdir", path, err);
  }
  return {};
}

}  // namespace tavro::base
