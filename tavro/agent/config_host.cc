/*
 * Carries out the host requests with plain C library calls, turning a failed stat or chdir into an
 * error that holds the path and errno.
 */
#include "tavro/agent/config_host.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/file.h"

namespace tavro::agent {

std::optional<std::string> SystemConfigHost::Getenv(const std::string& name) const {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

base::Result<bool> SystemConfigHost::IsDir(const std::string& path) const {
  // stat follows symbolic links, so a link to a folder counts as one; a missing path is an error,
  // not false.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::FsError("stat", path, errno);
  return S_ISDIR(st.st_mode);
}

base::Error SystemConfigHost::MkdirAll(const std::string& path, mode_t mode) {
  return base::MkdirAll(path, mode);
}

base::Error SystemConfigHost::Chdir(const std::string& path) {
  if (::chdir(path.c_str()) != 0) return base::FsError("chdir", path, errno);
  return {};
}

void SystemConfigHost::Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once because stdout is block-buffered when it is not a terminal.
  std::fflush(stdout);
}

}  // namespace tavro::agent
