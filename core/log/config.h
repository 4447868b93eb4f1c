// Configuration records of the logging service (table services.log).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::log {

struct ServiceConfig {
  std::string service;      // "service"
  std::string type;         // "type": "File", "Stderr" or "Stdout"
  int8_t level = 0;         // "level"
  std::string filename;     // "filename"
  int64_t max_size = 0;     // "max_size", megabytes; 0 means 100
  int64_t max_backups = 0;  // "max_backups"; 0 keeps all
  int64_t max_age = 0;      // "max_age", days; 0 means no limit
};

struct Config {
  bool interactive = false;             // "interactive"
  std::vector<ServiceConfig> services;  // "service", an array of tables
};

}  // namespace tavro::log
