// The root of tavro.toml: sections supervisor, services and agent, plus the
// product identity that is not read from the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavro/agent/services_config.h"

namespace tavro::agent {

struct SupervisorConfig {
  std::string defs;  // "defs"
};

struct ApManagerConfig {
  std::chrono::nanoseconds suppress{0};     // "suppress"
  std::vector<std::string> exclude_bundles; // "exclude_bundles"
  // "applications": the installation's own applications, executable path ->
  // bundle id. A process counts as one of the excluded bundles only when it
  // runs an executable listed here, inside the install folder.
  std::map<std::string, std::string> applications;
  // That install folder; not read from tavro.toml.
  std::string install_dir;
};

struct EndpointConfig {
  std::string addr_type;                         // "addr_type"
  std::string address;                           // "address"
  bool ssl = false;                              // "ssl"
  ApManagerConfig ap;                            // "ap"
  std::chrono::nanoseconds max_suspend_timeout{0};  // "max_suspend_timeout"
};

struct Config {
  SupervisorConfig supervisor;  // "supervisor"
  CoreConfig core;    // "services"
  EndpointConfig agent;         // "agent"

  // Product identity: not read from tavro.toml.
  std::string product_code;
  std::string product_sku;

  // Setters applied from the command line before the record is handed on.
  // Level of every configured log service.
  void SetLogLevel(uint8_t level);
  // Console mode of the logging service.
  void SetInteractive(bool on);
  // Non-empty arguments override the product identity.
  void SetProductInfo(const std::string& code, const std::string& vendor, const std::string& sku);
  // Switches the product identity to the edition with exactly this name;
  // any other name changes nothing.
  void SetProduct(const std::string& name);
};

}  // namespace tavro::agent
