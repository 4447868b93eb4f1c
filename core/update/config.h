// Configuration records of the definitions updater (table services.def_update).
#pragma once

#include <string>

namespace tavro::update {

struct SdkConfig {
  std::string lib;  // "lib"
};

struct ProxyConfig {
  std::string server;  // "server"
  std::string auth;    // "auth"
};

struct Config {
  SdkConfig sdk;       // "sdk"
  std::string remote;  // "remote"
  ProxyConfig proxy;   // "proxy"
};

}  // namespace tavro::update
