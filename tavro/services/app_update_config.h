// The "app_update" section of the configuration: where the update tool is,
// and the repository and product options its command lines carry.
#pragma once

#include <chrono>
#include <string>

namespace tavro::services {

// How long one run of the update tool may take when the configuration says
// nothing: an installation downloads and unpacks a package, a hung tool
// must not hold a call, a task or the agent's stop for longer.
inline constexpr std::chrono::nanoseconds kDefaultAppUpdateTimeout = std::chrono::minutes(15);

struct AppUpdateConfig {
  std::string update_cmd;    // "update_cmd": path of the update tool
  std::string uninst_cmd;    // "uninst_cmd": held for the cloud client
  std::string shutdown_cmd;  // "shutdown_cmd": held for the cloud client
  std::string code;          // "code": product code, "--pc"
  std::string vendor;        // "vendor": "--pv"
  std::string repo_type;     // "repo_type": "--rt"
  std::string repo_url;      // "repo_url": "--ru"
  std::string packages;      // "packages": "--pkg"
  std::string product_name;  // "product_name": "--pn"
  // "timeout": the longest one run of the tool may take before it is
  // killed; 0 or less: kDefaultAppUpdateTimeout.
  std::chrono::nanoseconds timeout{0};
  // "restart_cmd": the program a gateway-ordered device restart runs (with
  // "-r" "now"), held for the cloud client; an absolute path.
  std::string restart_cmd = "/sbin/shutdown";

  friend bool operator==(const AppUpdateConfig&, const AppUpdateConfig&) = default;
};

}  // namespace tavro::services
