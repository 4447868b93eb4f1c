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
  // PEM file of the Ed25519 public key that must have signed the manifest of
  // every definitions download; empty: no signature is asked for.
  std::string trusted_key;  // "trusted_key"
};

}  // namespace tavro::update
