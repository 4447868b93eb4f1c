// Configuration records of real-time protection (table services.ap).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavro::ap {

struct SdkConfig {
  std::string lib;      // "lib"
  int64_t threads = 0;  // "threads"
};

struct FsPolicyConfig {
  std::vector<std::string> protected_paths;  // "protected"
  std::vector<std::string> excepted_paths;   // "exceptions"
};

struct Config {
  SdkConfig sdk;            // "sdk"
  std::string location;     // "location"
  FsPolicyConfig protect;   // "fs"
  std::string test_source;  // "test_source"
};

}  // namespace tavro::ap
