/*
 * Parses the mount table line by line to tell whether /proc exposes other users' command lines;
 * the overload without arguments feeds it the live /proc/mounts.
 */
#include "tavro/agent/proc_exposure.h"

#include <fcntl.h>

#include <sstream>

#include "base/file.h"
#include "base/unique_fd.h"

namespace tavro::agent {

bool ProcShowsOtherUsersCommandLines(std::string_view mounts) {
  std::istringstream lines{std::string(mounts)};
  std::string line;
  bool shown = false;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string source, target, type, options;
    // Lines with fewer than four fields are skipped.
    if (!(fields >> source >> target >> type >> options)) continue;
    if (target != "/proc" || type != "proc") continue;
    // A later mount at the same place hides an earlier one.
    shown = true;
    std::istringstream opts(options);
    std::string opt;
    while (std::getline(opts, opt, ',')) {
      if (opt.rfind("hidepid=", 0) != 0) continue;
      const std::string v = opt.substr(8);
      // Only "0" and "off" count as showing; a value not known here counts as hiding.
      shown = v == "0" || v == "off";
    }
  }
  return shown;
}

bool ProcShowsOtherUsersCommandLines() {
  base::UniqueFd fd(::open("/proc/mounts", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string text;
  int err = 0;
  if (!base::ReadAll(fd.get(), &text, 1 << 20, &err)) return false;
  return ProcShowsOtherUsersCommandLines(text);
}

}  // namespace tavro::agent
