// Configuration records of the scan service (table services.scan). The
// logger the service uses is attached by the service, not read from file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace tavro::scan {

struct SdkConfig {
  std::string lib;                       // "lib"
  std::string client_id;                 // "client_id"
  std::string plugins;                   // "plugins"
  std::chrono::nanoseconds scan_timeout{0};  // "scan_timeout"
};

struct Config {
  int64_t on_demand_pool_size = 0;  // "demand_pool_size"
  int64_t on_access_pool_size = 0;  // "access_pool_size"
  SdkConfig sdk;                    // "sdk"
  int64_t max_file_size = 0;        // "max_file_size", bytes
};

}  // namespace tavro::scan
