// Configuration records of the quarantine store (table services.quarantine).
#pragma once

#include <string>

namespace tavro::quarantine {

struct SdkConfig {
  std::string lib;  // "lib"
};

struct Config {
  SdkConfig sdk;       // "sdk"
  std::string folder;  // "location"
};

}  // namespace tavro::quarantine
