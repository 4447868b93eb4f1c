/*
 * Takes the release field from uname, or nullopt when the call fails.
 */
#include "compat/kernel_info.h"

#include <sys/utsname.h>

namespace tavro::compat {

std::optional<std::string> UnameKernelInfo::Release() {
  struct utsname u;
  if (::uname(&u) != 0) return std::nullopt;
  return std::string(u.release);
}

}  // namespace tavro::compat
