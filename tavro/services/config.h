// The services section of tavro.toml.
#pragma once

#include <string>

#include "core/ap/config.h"
#include "core/log/config.h"
#include "core/quarantine/config.h"
#include "core/scan/config.h"
#include "core/update/config.h"
#include "tavro/storage/config.h"

namespace tavro::services {

struct AppUpdateConfig {
  std::string update_cmd;    // "update_cmd"
  std::string uninst_cmd;    // "uninst_cmd"
  std::string shutdown_cmd;  // "shutdown_cmd"
  std::string code;          // "code"
  std::string vendor;        // "vendor"
  std::string repo_type;     // "repo_type"
  std::string repo_url;      // "repo_url"
  std::string packages;      // "packages"
  std::string product_name;  // "product_name"
};

struct CoreConfig {
  scan::Config scan;              // "scan"
  ap::Config ap;                  // "ap"
  update::Config update;          // "def_update"
  AppUpdateConfig app_update;     // "app_update"
  std::string plugins;            // "plugins"
  quarantine::Config quarantine;  // "quarantine"
  log::Config log;                // "log"
  storage::Config storage;        // "storage"
};

}  // namespace tavro::services
