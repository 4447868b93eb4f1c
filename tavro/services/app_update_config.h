// The "app_update" section of the configuration: where the update tool is,
// and the repository and product options its command lines carry.
#pragma once

#include <string>

namespace tavro::services {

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
  // "restart_cmd": the program a gateway-ordered device restart runs (with
  // "-r" "now"), held for the cloud client; an absolute path.
  std::string restart_cmd = "/sbin/shutdown";

  friend bool operator==(const AppUpdateConfig&, const AppUpdateConfig&) = default;
};

}  // namespace tavro::services
