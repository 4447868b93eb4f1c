/*
 * Looks up two separate facts about the desktop user: the account that owns a device file, and the
 * locale named by the environment. Failed lookups and unusable values alike come back as nullopt,
 * without a reason.
 */
#include "compat/user_session.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavro::compat {

std::optional<std::string> ConsoleOwner(const std::string& console) {
  struct stat st;
  if (::stat(console.c_str(), &st) != 0) return std::nullopt;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes serve then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* out = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &out) != 0 || !out || !out->pw_name) {
    return std::nullopt;
  }
  return std::string(out->pw_name);
}

std::optional<std::string> LocaleIdentifier(const EnvLookup& env) {
  std::optional<std::string> value;
  for (const char* name : {"LC_ALL", "LANG"}) {
    value = env(name);
    if (value && !value->empty()) break;
    // An empty LC_ALL counts as unset, so LANG still gets its turn.
    value.reset();
  }
  if (!value) return std::nullopt;
  std::string id = value->substr(0, value->find_first_of(".@"));
  // Compared after the cut, so "C.UTF-8" is caught as "C".
  if (id.empty() || id == "C" || id == "POSIX") return std::nullopt;
  for (unsigned char c : id) {
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  }
  return id;
}

std::optional<std::string> LocaleIdentifier() {
  return LocaleIdentifier([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

}  // namespace tavro::compat
