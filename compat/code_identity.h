// Which application a running process provably is: on macOS the system's
// code-signing checks answer this; here a process is vouched for only by
// the executable the kernel ran for it.
//
// A bundle identifier that a process reports about itself (its name, its
// application object) is a claim any program can make. This answer never
// uses it: the executable is the file /proc/<pid>/exe refers to, read
// without the process's help, and it counts only when
//   - it is a regular file owned by the trusted owner (root) and writable by
//     nobody else,
//   - its path lies inside the install folder, every folder from there down
//     is owned by the trusted owner and writable by nobody else, and the
//     path names that very file (same device and inode, no link on the way),
//   - the application table maps that path to a bundle identifier.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace tavro::compat {

class CodeIdentity {
 public:
  virtual ~CodeIdentity() = default;
  // The bundle identifier the platform vouches for, nullopt when it vouches
  // for none (process gone, unknown executable, a check failed).
  virtual std::optional<std::string> VouchedBundleId(int pid) = 0;
};

// The installed applications: executable path -> bundle identifier, as the
// installation lays them out.
using ApplicationTable = std::map<std::string, std::string>;

// Reads a proc file system mounted at `proc_root` ("/proc" on the machine,
// a fixture folder in tests).
class ProcCodeIdentity : public CodeIdentity {
 public:
  // `install_dir` must be an absolute path; `trusted_owner` is root on the
  // machine (tests pass their own user).
  ProcCodeIdentity(std::string install_dir, ApplicationTable applications, std::string proc_root = "/proc",
                   uid_t trusted_owner = 0);
  std::optional<std::string> VouchedBundleId(int pid) override;

 private:
  std::string install_dir_;
  ApplicationTable applications_;
  std::string proc_root_;
  uid_t trusted_owner_;
};

// A fixed answer per process for tests.
class FakeCodeIdentity : public CodeIdentity {
 public:
  std::map<int, std::string> vouched;
  std::optional<std::string> VouchedBundleId(int pid) override {
    auto it = vouched.find(pid);
    if (it == vouched.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace tavro::compat
