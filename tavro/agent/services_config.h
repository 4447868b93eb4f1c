// The services section of tavro.toml.
#pragma once

#include <string>

#include "core/ap/config.h"
#include "core/log/config.h"
#include "core/quarantine/config.h"
#include "core/scan/config.h"
#include "core/update/config.h"
#include "tavro/services/app_update_config.h"
#include "tavro/storage/config.h"

namespace tavro::agent {

// Read by the application-update plugin, which owns the record's form.
using AppUpdateConfig = services::AppUpdateConfig;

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

}  // namespace tavro::agent
