/*
 * Walks the supply folders under root_ once, noting whether an external supply is online, whether
 * a system battery is discharging, and the summed time of the discharging batteries. The verdict
 * waits for the end of the walk because readdir promises no order, so a mains entry may follow a
 * battery. An online supply overrides any battery estimate.
 */
#include "compat/power_source.h"

#include <dirent.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

#include "base/strings.h"

namespace tavro::compat {
namespace {

// Trimming matters to the callers: the kernel ends attribute texts with a newline, which would
// defeat exact comparisons such as the one with "Battery".
std::optional<std::string> ReadAttr(const std::string& dir, const char* name) {
  std::ifstream in(dir + "/" + name);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::string(base::TrimSpace(ss.str()));
}

std::optional<int64_t> ReadNumber(const std::string& dir, const char* name) {
  auto text = ReadAttr(dir, name);
  if (!text) return std::nullopt;
  return base::ParseInt(*text);
}

}  // namespace

double SysfsPowerSource::TimeRemainingEstimate() {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root_.c_str()), ::closedir);
  if (!dir) return kTimeRemainingUnlimited;
  bool external_online = false;
  bool discharging = false;
  // Negative means that no battery has given a figure yet; 0 is a real result, from an empty
  // battery.
  double seconds = -1;
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string supply = root_ + "/" + name;
    auto type = ReadAttr(supply, "type");
    if (!type) continue;
    if (*type != "Battery") {
      auto online = ReadNumber(supply, "online");
      if (online && *online > 0) external_online = true;
      continue;
    }
    // Batteries of peripherals (mice, keyboards) say nothing about the host.
    auto scope = ReadAttr(supply, "scope");
    if (scope && *scope == "Device") continue;
    auto status = ReadAttr(supply, "status");
    if (!status || *status != "Discharging") continue;
    discharging = true;
    auto energy = ReadNumber(supply, "energy_now");
    auto power = ReadNumber(supply, "power_now");
    auto charge = ReadNumber(supply, "charge_now");
    auto current = ReadNumber(supply, "current_now");
    double s = -1;
    // The rate is the divisor, so it must be above zero. Energy over power gives hours: 20000000 /
    // 10000000 * 3600 = 7200 seconds. The charge and current pair is used only when this one is
    // unusable.
    if (energy && power && *energy >= 0 && *power > 0) {
      s = static_cast<double>(*energy) / static_cast<double>(*power) * 3600.0;
    } else if (charge && current && *charge >= 0 && *current > 0) {
      s = static_cast<double>(*charge) / static_cast<double>(*current) * 3600.0;
    }
    // Times of several discharging batteries add up; one without a figure is left out of the sum.
    if (s >= 0) seconds = seconds < 0 ? s : seconds + s;
  }
  if (external_online || !discharging) return kTimeRemainingUnlimited;
  return seconds >= 0 ? seconds : kTimeRemainingUnknown;
}

}  // namespace tavro::compat
