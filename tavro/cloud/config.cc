/*
 * Builds a configuration in layers: built-in defaults first, then the tables of a TOML text, then
 * the command-line setters, which a caller applies last so that they win. The loaders pick a path,
 * start from the defaults and hand the text to the decoder, which opens one section per table and
 * reads typed fields from it. An absent key or table is no error, while a value of the wrong type
 * ends the decoding. The default device is process-wide state, copied into each new default
 * configuration, so it has to be set before one is built.
 */
#include "tavro/cloud/config.h"

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/toml_reader.h"
#include "tavro/agent/config_loader.h"
#include "tavro/agent/default_config.h"

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;

// The operator's gateway; a real deployment names its own in tcloud.toml
// or with -gateway.
constexpr const char* kDefaultGateway = "gateway.tavro.invalid:18083";

// One table of tcloud.toml.
class Table {
 public:
  // Keeps a reference to the parsed table, which must outlive this object; only the path, used in
  // error messages, is owned.
  Table(const toml::table& t, std::string path) : t_(t), path_(std::move(path)) {}

  const toml::node* Find(std::string_view name, std::string* key) const {
    return base::FindTomlKey(t_, name, key);
  }
  base::Error String(std::string_view name, std::string* out) const {
    std::string key;
    const toml::node* n = Find(name, &key);
    // Absence counts as success and leaves *out alone; inside a section that means the field keeps
    // its zero value.
    if (!n) return {};
    if (!n->is_string()) return Mismatch(*n, key, "string");
    *out = n->as_string()->get();
    return {};
  }
  base::Error Bool(std::string_view name, bool* out) const {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_boolean()) return Mismatch(*n, key, "bool");
    *out = n->as_boolean()->get();
    return {};
  }
  // The integer is a count of nanoseconds: 30 s is written 30000000000, and a string such as "30s"
  // is a mismatch. Zero and negative counts pass through unchanged.
  base::Error Duration(std::string_view name, std::chrono::nanoseconds* out) const {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_integer()) return Mismatch(*n, key, "duration");
    *out = std::chrono::nanoseconds(n->as_integer()->get());
    return {};
  }
  base::Error StringMap(std::string_view name, std::map<std::string, std::string>* out) const {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_table()) return Mismatch(*n, key, "map[string]string");
    // Collected aside, so that a non-string entry fails without touching *out.
    std::map<std::string, std::string> m;
    for (const auto& [k, v] : *n->as_table()) {
      if (!v.is_string()) return Mismatch(v, key + "." + std::string(k.str()), "string");
      m[std::string(k.str())] = v.as_string()->get();
    }
    *out = std::move(m);
    return {};
  }
  // A present table replaces the section with one decoded from zero values.
  template <typename T, typename Fn>
  base::Error Section(std::string_view name, std::optional<T>* out, Fn&& fn) const {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_table()) return Mismatch(*n, key, "table");
    // Starting from zero and not from *out means defaults don't shine through: a gateway table
    // holding just gateway_url ends with a timeout of 0, not 30 s. On error *out keeps its old
    // section.
    T section{};
    // The key alone serves as the path because sections are opened on the root table only, whose
    // own path is empty.
    TAVRO_RETURN_IF_ERROR(fn(Table(*n->as_table(), key), &section));
    *out = std::move(section);
    return {};
  }

 private:
  base::Error Mismatch(const toml::node& n, const std::string& key, const char* want) const {
    std::string dotted = path_.empty() ? key : path_ + "." + key;
    return base::Errorf(
        "toml: line %u (last key \"%s\"): incompatible types: TOML value has type %s; "
        "destination has type %s",
        static_cast<unsigned>(n.source().begin.line), dotted.c_str(), base::TomlTypeName(n.type()), want);
  }

  const toml::table& t_;
  std::string path_;
};

}  // namespace

void Config::SetSite(const std::string& site, const std::string& tenant, const std::string& policy) {
  if (!agent) {
    // Tenant comes first here, following the field order of the struct, although the parameters
    // start with the site.
    agent = AgentIdentity{tenant, site, ""};
  } else {
    if (!site.empty()) agent->site_uuid = site;
    if (!tenant.empty()) agent->tenant_uuid = tenant;
  }
  if (!runtime) {
    // A section made here has zero intervals, not the 120 s heartbeat of the defaults.
    runtime = RuntimeConfig{};
    runtime->policy_uuid = policy;
  } else if (!policy.empty()) {
    runtime->policy_uuid = policy;
  }
}

void Config::SetGateway(const std::string& address, bool ssl) {
  if (address.empty()) return;
  if (!gateway) gateway = GatewayConfig{};
  gateway->url = address;
  if (ssl) gateway->ssl = true;
}

bool Config::IsManaged() const {
  return gateway && !gateway->url.empty() && agent && !agent->site_uuid.empty();
}

// Differs from IsManaged when the gateway table gives no address: with a site set, this is true
// and IsManaged false.
bool Config::HasSite() const { return gateway && agent && !agent->site_uuid.empty(); }

namespace {
std::optional<DeviceIdentity>& DefaultDevice() {
  static std::optional<DeviceIdentity> device;
  return device;
}
}  // namespace

void SetDefaultDevice(std::optional<DeviceIdentity> device) { DefaultDevice() = std::move(device); }

Config DefaultConfig() {
  Config c;
  c.device = DefaultDevice();
  // Filled by position (ssl, url, timeout), so the order of the struct's fields matters; ca_file
  // stays empty.
  c.gateway = GatewayConfig{false, kDefaultGateway, 30s};
  RuntimeConfig r;
  r.heartbeat = 120s;
  r.scan_jitter = 300s;
  r.even_sync_timer = 60s;
  c.runtime = r;
  c.agent = AgentIdentity{};
  return c;
}

// Sections are written one by one and the first error stops: a bad device table leaves gateway and
// runtime already replaced. After an error the caller should drop *config, as LoadConfig does.
base::Error DecodeConfig(std::string_view text, Config* config) {
  base::Result<toml::table> root = base::ParseToml(text);
  if (!root.ok()) return root.error();
  Table t(*root, "");
  TAVRO_RETURN_IF_ERROR(t.Section("gateway", &config->gateway, [](const Table& g, GatewayConfig* s) {
    TAVRO_RETURN_IF_ERROR(g.Bool("ssl", &s->ssl));
    TAVRO_RETURN_IF_ERROR(g.String("gateway_url", &s->url));
    TAVRO_RETURN_IF_ERROR(g.String("ca_file", &s->ca_file));
    return g.Duration("connect_timeout", &s->timeout);
  }));
  TAVRO_RETURN_IF_ERROR(t.Section("runtime", &config->runtime, [](const Table& r, RuntimeConfig* s) {
    TAVRO_RETURN_IF_ERROR(r.Duration("heartbeat_freq", &s->heartbeat));
    TAVRO_RETURN_IF_ERROR(r.Bool("power_save", &s->power_save));
    TAVRO_RETURN_IF_ERROR(r.String("policy_uuid", &s->policy_uuid));
    TAVRO_RETURN_IF_ERROR(r.String("policy_name", &s->policy_name));
    TAVRO_RETURN_IF_ERROR(r.String("magic_number", &s->magic_number));
    TAVRO_RETURN_IF_ERROR(r.Duration("scan_jitter", &s->scan_jitter));
    return r.Duration("event_sync_freq", &s->even_sync_timer);
  }));
  // A device table, even with just a Name, discards the whole identity gathered at start.
  TAVRO_RETURN_IF_ERROR(t.Section("device", &config->device, [](const Table& d, DeviceIdentity* s) {
    TAVRO_RETURN_IF_ERROR(d.String("Name", &s->name));
    TAVRO_RETURN_IF_ERROR(d.String("Domain", &s->domain));
    TAVRO_RETURN_IF_ERROR(d.String("ComputerType", &s->computer_type));
    TAVRO_RETURN_IF_ERROR(d.String("OsName", &s->os_name));
    TAVRO_RETURN_IF_ERROR(d.String("OsVersion", &s->os_version));
    TAVRO_RETURN_IF_ERROR(d.StringMap("MacAndIpAddresses", &s->mac_and_ip));
    TAVRO_RETURN_IF_ERROR(d.String("LoggedInUser", &s->logged_in_user));
    return d.String("Language", &s->language);
  }));
  return t.Section("agent", &config->agent, [](const Table& a, AgentIdentity* s) {
    TAVRO_RETURN_IF_ERROR(a.String("TenantUuid", &s->tenant_uuid));
    TAVRO_RETURN_IF_ERROR(a.String("SiteUuid", &s->site_uuid));
    return a.String("AgentUuid", &s->agent_uuid);
  });
}

base::Result<Config> LoadConfig(const std::string& path) {
  Config config = DefaultConfig();
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  TAVRO_RETURN_IF_ERROR(DecodeConfig(*text, &config));
  return config;
}

base::Result<Config> LoadDefaultConfig(const agent::ConfigHost& host,
                                       const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    std::string path = base::path::Join(folder, "tcloud.toml");
    base::Result<bool> is_dir = host.IsDir(path);
    // A failed check and a folder of that name both move on to the next entry. The first file
    // found decides: if it can't be read or decoded, its error is returned and neither later
    // folders nor the defaults are tried.
    if (is_dir.ok() && !*is_dir) return LoadConfig(path);
  }
  return DefaultConfig();
}

base::Result<Config> LoadDefaultConfig() {
  agent::SystemConfigHost host;
  return LoadDefaultConfig(host, agent::ProcessDefaults().folders.config_search);
}

}  // namespace tavro::cloud
