#include "compat/code_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/no_symlinks.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace tavro::compat {
namespace {

// Owned by `owner` and writable by nobody else.
bool Trusted(const struct stat& st, uid_t owner) { return st.st_uid == owner && (st.st_mode & 022) == 0; }

std::optional<std::string> ReadLink(const std::string& path) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

ProcCodeIdentity::ProcCodeIdentity(std::string install_dir, ApplicationTable applications, std::string proc_root,
                                   uid_t trusted_owner)
    : install_dir_(base::path::Clean(install_dir)),
      applications_(std::move(applications)),
      proc_root_(std::move(proc_root)),
      trusted_owner_(trusted_owner) {}

std::optional<std::string> ProcCodeIdentity::VouchedBundleId(int pid) {
  if (pid <= 0 || !base::path::IsAbs(install_dir_) || install_dir_ == "/") return std::nullopt;
  const std::string link = proc_root_ + "/" + std::to_string(pid) + "/exe";
  // The kernel's record of what the process runs: the path it was started
  // from and, through the link, the very file (even if that path now names
  // another).
  std::optional<std::string> exe = ReadLink(link);
  struct stat running;
  if (!exe || ::stat(link.c_str(), &running) != 0) return std::nullopt;
  if (!base::path::IsAbs(*exe) || base::path::Clean(*exe) != *exe) return std::nullopt;
  auto app = applications_.find(*exe);
  if (app == applications_.end()) return std::nullopt;
  if (!base::HasPrefix(*exe, install_dir_ + "/")) return std::nullopt;

  // From the install folder down, one component at a time without following
  // a link: every folder and the file itself must be the trusted owner's
  // alone, or someone else could have put the file there.
  auto dir = base::OpenNoSymlinks(install_dir_, O_RDONLY | O_DIRECTORY);
  if (!dir.ok()) return std::nullopt;
  base::UniqueFd cur = std::move(*dir);
  std::vector<std::string> parts = base::Split(exe->substr(install_dir_.size() + 1), '/');
  for (size_t i = 0; i < parts.size(); ++i) {
    struct stat st;
    if (::fstat(cur.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !Trusted(st, trusted_owner_)) return std::nullopt;
    const std::string& name = parts[i];
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    const bool last = i + 1 == parts.size();
    const int flags = O_NOFOLLOW | O_CLOEXEC | (last ? O_PATH : O_RDONLY | O_DIRECTORY);
    base::UniqueFd next(::openat(cur.get(), name.c_str(), flags));
    if (!next.valid()) return std::nullopt;
    cur = std::move(next);
  }
  struct stat file;
  if (::fstat(cur.get(), &file) != 0 || !S_ISREG(file.st_mode) || !Trusted(file, trusted_owner_)) return std::nullopt;
  if (file.st_dev != running.st_dev || file.st_ino != running.st_ino) return std::nullopt;
  return app->second;
}

}  // namespace tavro::compat
