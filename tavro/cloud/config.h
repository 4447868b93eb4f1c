// The cloud client's configuration, tcloud.toml over built-in defaults and
// completed by the command line. Every section may be absent; a copy of a
// Config is a deep copy.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tavro/agent/config_host.h"

namespace tavro::cloud {

struct GatewayConfig {
  bool ssl = false;                           // "ssl"
  std::string url;                            // "gateway_url": host:port
  std::chrono::nanoseconds timeout{0};        // "connect_timeout"
  // "ca_file": PEM roots the gateway's chain must lead to; empty: the
  // system's roots. Read from the file only, never stored with the state.
  std::string ca_file;
};

struct RuntimeConfig {
  std::chrono::nanoseconds heartbeat{0};      // "heartbeat_freq"
  bool power_save = false;                    // "power_save"
  std::string policy_uuid;                    // "policy_uuid"
  std::string policy_name;                    // "policy_name"
  std::string magic_number;                   // "magic_number"
  std::chrono::nanoseconds scan_jitter{0};    // "scan_jitter"
  std::chrono::nanoseconds even_sync_timer{0};  // "event_sync_freq"
};

// The agent identity the gateway knows this agent by (table "agent").
struct AgentIdentity {
  std::string tenant_uuid;  // "TenantUuid"
  std::string site_uuid;    // "SiteUuid"
  std::string agent_uuid;   // "AgentUuid"

  friend bool operator==(const AgentIdentity&, const AgentIdentity&) = default;
};

// The machine as the gateway sees it (table "device").
struct DeviceIdentity {
  std::string name;                                  // "Name"
  std::string domain;                                // "Domain"
  std::string computer_type;                         // "ComputerType"
  std::string os_name;                               // "OsName"
  std::string os_version;                            // "OsVersion"
  std::map<std::string, std::string> mac_and_ip;     // "MacAndIpAddresses"
  std::string logged_in_user;                        // "LoggedInUser"
  std::string language;                              // "Language"

  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

struct Config {
  std::optional<GatewayConfig> gateway;  // "gateway"
  std::optional<RuntimeConfig> runtime;  // "runtime"
  std::optional<DeviceIdentity> device;  // "device"
  std::optional<AgentIdentity> agent;    // "agent"

  // Command line: non-empty site and tenant replace the agent identity's
  // (a missing section is made), a non-empty policy the runtime's.
  void SetSite(const std::string& site, const std::string& tenant, const std::string& policy);
  // Command line: a non-empty gateway replaces the address, and `ssl`
  // turns TLS on (never off: the file's `ssl = true` holds); an empty
  // gateway changes nothing.
  void SetGateway(const std::string& gateway, bool ssl);
  // A gateway address and a site identity are both set.
  bool IsManaged() const;
  // A gateway section and a site identity exist; the address is not looked
  // at ("managed" of the start line).
  bool HasSite() const;
};

// The built-in configuration: gateway and runtime sections with their
// built-in values, an empty agent identity, and the device section set by
// SetDefaultDevice (absent until then).
Config DefaultConfig();
// The device identity gathered while the process starts; nullopt when the
// gathering failed. Called once, before any configuration is loaded.
void SetDefaultDevice(std::optional<DeviceIdentity> device);

// Decodes TOML `text` over `config`: each table present replaces its whole
// section, starting from zero values; keys match fields exactly first,
// then without regard to letter case; unknown keys are ignored.
base::Error DecodeConfig(std::string_view text, Config* config);

// The defaults with the file at `path` decoded over them.
base::Result<Config> LoadConfig(const std::string& path);

// The first tcloud.toml that exists and is not a folder, searched in
// `folders` in order (the agent's config_search folders, derived at start);
// without one, the defaults.
base::Result<Config> LoadDefaultConfig(const agent::ConfigHost& host,
                                       const std::vector<std::string>& folders);
// The same for this process, in the folders of its agent defaults.
base::Result<Config> LoadDefaultConfig();

}  // namespace tavro::cloud
