/*
 * Reads and writes whole files over raw descriptors, with loops that carry on after EINTR and
 * short transfers. The bool forms report an errno value, and the Error forms wrap them and add the
 * operation and path. Both atomic writers go through AtomicWriteAt, which fills a temporary file,
 * syncs it and renames it over the target, recording the first failing step in an AtomicFailure
 * that each caller translates in its own way.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/path.h"
#include "base/unique_fd.h"

namespace tavro::base {

// Appends to out without clearing it, and the limit counts only the bytes read by this call. The
// check comes after the append, so on EFBIG out already holds the excess: with a limit of 10, an
// 11-byte file leaves all 11 bytes there.
bool ReadAll(int fd, std::string* out, size_t limit, int* err) {
  char buf[64 * 1024];
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (n == 0) return true;
    total += static_cast<size_t>(n);
    out->append(buf, static_cast<size_t>(n));
    if (total > limit) {
      *err = EFBIG;
      return false;
    }
  }
}

// Returns true even when the file ends early, so the caller has to compare *got with n to detect a
// short file.
bool ReadFull(int fd, void* buf, size_t n, size_t* got, int* err) {
  auto* p = static_cast<char*>(buf);
  *got = 0;
  while (*got < n) {
    const ssize_t r = ::read(fd, p + *got, n - *got);
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, std::string_view data, int* err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Error ReadAll(int fd, std::string_view path, std::string* out) {
  int err = 0;
  // With SIZE_MAX as the limit the total can never exceed it, so EFBIG is ruled out here.
  if (!ReadAll(fd, out, SIZE_MAX, &err)) return FsError("read", path, err);
  return {};
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  int err = 0;
  if (!WriteAll(fd, data, &err)) return FsError("write", path, err);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FsError("open", path, errno);
  std::string out;
  TAVRO_RETURN_IF_ERROR(ReadAll(fd.get(), path, &out));
  return out;
}

namespace {

// Where an atomic write failed: the step, the temporary name it was on (""
// for the target's folder) and the errno value; an error of the test hook
// is carried as it is.
struct AtomicFailure {
  // Also serves as the failure flag: null means no step has failed, and an empty string means the
  // hook did.
  const char* op = nullptr;
  std::string tmp;
  int errnum = 0;
  Error hook;
};

// Opens a new temporary file in `dir`: the fixed name, or the prefix and six
// random characters, retried while the name is taken.
UniqueFd OpenTemporary(int dir, const AtomicWriteOptions& options, std::string* tmp) {
  // O_EXCL makes the open fail if the name exists, even as a symbolic link, so an existing file is
  // never written through.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  if (!options.temp_name.empty()) {
    *tmp = options.temp_name;
    ::unlinkat(dir, tmp->c_str(), 0);
    return UniqueFd(::openat(dir, tmp->c_str(), flags, 0600));
  }
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char r[6];
    if (::getentropy(r, sizeof r) != 0) return UniqueFd();
    *tmp = options.temp_prefix;
    // The array size includes the terminating zero, so one is subtracted to pick among the 62
    // characters; a byte of 65 gives index 3, 'D'.
    for (unsigned char c : r) *tmp += kChars[c % (sizeof kChars - 1)];
    UniqueFd fd(::openat(dir, tmp->c_str(), flags, 0600));
    // Only a taken name is worth another try; any other error would repeat, so it goes back to the
    // caller through errno.
    if (fd.valid() || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

bool AtomicWriteAt(int dir, const std::string& name, std::string_view data,
                   const AtomicWriteOptions& options, AtomicFailure* f) {
  UniqueFd fd = OpenTemporary(dir, options, &f->tmp);
  if (!fd.valid()) {
    f->op = "open";
    f->errnum = errno;
    return false;
  }
  int err = 0;
  // The mode passed to openat is filtered by the umask, so the requested permissions are set
  // explicitly, before any data is written.
  if (::fchmod(fd.get(), options.mode) != 0) {
    f->op = "chmod";
    err = errno;
  }
  if (!f->op && !WriteAll(fd.get(), data, &err)) f->op = "write";
  // Must precede the rename; otherwise a crash could leave the target name pointing at content
  // that never reached the disk.
  if (!f->op && ::fsync(fd.get()) != 0) {
    f->op = "sync";
    err = errno;
  }
  // Closed by hand because a delayed write error can surface here. It runs even after an earlier
  // failure, whose step is then kept as the one reported.
  if (::close(fd.Release()) != 0 && !f->op) {
    f->op = "close";
    err = errno;
  }
  if (!f->op && options.before_rename) {
    f->hook = options.before_rename();
    if (f->hook) f->op = "";
  }
  // Replaces an existing target in one step, so a reader opening the name gets either the old file
  // or the new one.
  if (!f->op && ::renameat(dir, f->tmp.c_str(), dir, name.c_str()) != 0) {
    f->op = "rename";
    err = errno;
  }
  if (f->op) {
    f->errnum = err;
    ::unlinkat(dir, f->tmp.c_str(), 0);
    return false;
  }
  // The rename itself reaches the disk with the folder. A folder that cannot
  // be synced leaves the new content in place all the same.
  ::fsync(dir);
  return true;
}

}  // namespace

bool WriteFileAtomicallyAt(int dir, const std::string& name, std::string_view data,
                           const AtomicWriteOptions& options, int* err) {
  AtomicFailure f;
  if (AtomicWriteAt(dir, name, data, options, &f)) return true;
  *err = f.hook ? (f.hook.Errno() != 0 ? f.hook.Errno() : EIO) : f.errnum;
  return false;
}

Error WriteFileAtomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string dir = path::Dir(path);
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d.valid()) return FsError("open", dir, errno);
  AtomicFailure f;
  if (AtomicWriteAt(d.get(), path::Base(path), data, options, &f)) return {};
  if (f.hook) return f.hook;
  return FsError(f.op, path::Join(dir, f.tmp), f.errnum);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FsError("mkdir", path, ENOTDIR);
  }
  std::string parent = path::Dir(path);
  // Ends the recursion at the root, at the current folder or where Dir stops shortening the path.
  // For "/a/b/c" with only "/a" present, the calls reach "/a", return, then create "/a/b" and
  // "/a/b/c".
  if (parent != path && parent != "." && parent != "/") {
    TAVRO_RETURN_IF_ERROR(MkdirAll(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the stat below may overwrite errno.
    int err = errno;
    // Made meanwhile by someone else: fine when it is a folder.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FsError("mkdir", path, err);
  }
  return {};
}

}  // namespace tavro::base
