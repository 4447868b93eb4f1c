// Tests of root-only paths: run as root, or as root of a fresh user
// namespace when the machine allows it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tavro::ap::testing {

inline bool WriteProcFile(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// True when the effective user is 0 now; else `why` says what failed. The
// namespace can only be entered while the process has one thread.
inline bool EnsureRoot(std::string* why) {
  if (::geteuid() == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) {
    *why = std::string("not root and no user namespace: ") + std::strerror(errno);
    return false;
  }
  WriteProcFile("/proc/self/setgroups", "deny");
  if (!WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
    *why = "not root and the user namespace's id maps cannot be written";
    return false;
  }
  if (::geteuid() != 0) {
    *why = "not root inside the user namespace";
    return false;
  }
  return true;
}

}  // namespace tavro::ap::testing

// Skips the test with a message unless it can run as root.
#define TAVRO_REQUIRE_ROOT()                                      \
  do {                                                            \
    std::string why_;                                             \
    if (!::tavro::ap::testing::EnsureRoot(&why_)) GTEST_SKIP() << why_; \
  } while (0)
