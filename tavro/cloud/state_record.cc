#include "tavro/cloud/state_record.h"

#include <strings.h>

#include <charconv>
#include <cstdint>

namespace tavro::cloud {
namespace {

using json = nlohmann::json;

// The member `name` of object `obj`: an exact match first, then one that
// differs only in letter case.
const json* Member(const json& obj, std::string_view name) {
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (i.key().size() == name.size() && strncasecmp(i.key().data(), name.data(), name.size()) == 0) return &*i;
  }
  return nullptr;
}

base::Error TypeError(std::string_view field, const char* want, const json& got) {
  return base::Errorf("json: cannot unmarshal %s into field %.*s of type %s", got.type_name(),
                      static_cast<int>(field.size()), field.data(), want);
}

class Obj {
 public:
  Obj(const json& j, std::string path) : j_(j), path_(std::move(path)) {}
  base::Error String(std::string_view name, std::string* out) const {
    const json* m = Member(j_, name);
    if (!m || m->is_null()) return {};
    if (!m->is_string()) return TypeError(Path(name), "string", *m);
    *out = m->get<std::string>();
    return {};
  }
  base::Error Bool(std::string_view name, bool* out) const {
    const json* m = Member(j_, name);
    if (!m || m->is_null()) return {};
    if (!m->is_boolean()) return TypeError(Path(name), "bool", *m);
    *out = m->get<bool>();
    return {};
  }
  base::Error Duration(std::string_view name, std::chrono::nanoseconds* out) const {
    const json* m = Member(j_, name);
    if (!m || m->is_null()) return {};
    if (m->is_number_unsigned()) {
      if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return TypeError(Path(name), "time.Duration", *m);
      *out = std::chrono::nanoseconds(static_cast<int64_t>(m->get<uint64_t>()));
      return {};
    }
    if (!m->is_number_integer()) return TypeError(Path(name), "time.Duration", *m);
    *out = std::chrono::nanoseconds(m->get<int64_t>());
    return {};
  }
  base::Error StringMap(std::string_view name, std::map<std::string, std::string>* out) const {
    const json* m = Member(j_, name);
    if (!m || m->is_null()) return {};
    if (!m->is_object()) return TypeError(Path(name), "map[string]string", *m);
    std::map<std::string, std::string> got;
    for (auto i = m->begin(); i != m->end(); ++i) {
      if (!i.value().is_string()) return TypeError(Path(name), "string", i.value());
      got[i.key()] = i.value().get<std::string>();
    }
    *out = std::move(got);
    return {};
  }
  // A section: null makes it absent, an object is decoded over it (a
  // missing section starting from zero values).
  template <typename T, typename Fn>
  base::Error Section(std::string_view name, std::optional<T>* out, Fn&& fn) const {
    const json* m = Member(j_, name);
    if (!m) return {};
    if (m->is_null()) {
      out->reset();
      return {};
    }
    if (!m->is_object()) return TypeError(Path(name), "object", *m);
    T section = out->has_value() ? **out : T{};
    TAVRO_RETURN_IF_ERROR(fn(Obj(*m, Path(name)), &section));
    *out = std::move(section);
    return {};
  }
  const json& raw() const { return j_; }

 private:
  std::string Path(std::string_view name) const { return path_.empty() ? std::string(name) : path_ + "." + std::string(name); }
  const json& j_;
  std::string path_;
};

void OptionalString(base::JsonWriter& w, const char* key, const std::string& v) {
  if (v.empty()) return;
  w.Key(key);
  w.String(v);
}

}  // namespace

std::string SyncTypeText(SyncType type) {
  switch (type) {
    case SyncType::kAp: return "ap_sync";
    case SyncType::kScan: return "scan_sync";
    case SyncType::kHeartbeat: return "hb_sync";
  }
  return "";
}

void EncodeStateRecord(const StateData& data, base::JsonWriter& w) {
  w.BeginObject();
  w.Key("Config");
  if (!data.config) {
    w.Null();
  } else {
    const Config& c = *data.config;
    w.BeginObject();
    w.Key("Gateway");
    if (!c.gateway) {
      w.Null();
    } else {
      w.BeginObject();
      w.Key("Ssl");
      w.Bool(c.gateway->ssl);
      w.Key("Url");
      w.String(c.gateway->url);
      w.Key("Timeout");
      w.Int(c.gateway->timeout.count());
      w.EndObject();
    }
    w.Key("Runtime");
    if (!c.runtime) {
      w.Null();
    } else {
      const RuntimeConfig& r = *c.runtime;
      w.BeginObject();
      w.Key("Heartbeat");
      w.Int(r.heartbeat.count());
      w.Key("PowerSave");
      w.Bool(r.power_save);
      w.Key("PolicyUuid");
      w.String(r.policy_uuid);
      w.Key("PolicyName");
      w.String(r.policy_name);
      w.Key("MagicNumber");
      w.String(r.magic_number);
      w.Key("ScanJitter");
      w.Int(r.scan_jitter.count());
      w.Key("EvenSyncTimer");
      w.Int(r.even_sync_timer.count());
      w.EndObject();
    }
    w.Key("Device");
    if (!c.device) {
      w.Null();
    } else {
      const DeviceIdentity& d = *c.device;
      w.BeginObject();
      OptionalString(w, "name", d.name);
      OptionalString(w, "domain", d.domain);
      OptionalString(w, "computerType", d.computer_type);
      OptionalString(w, "osName", d.os_name);
      OptionalString(w, "osVersion", d.os_version);
      if (!d.mac_and_ip.empty()) {
        w.Key("macAndIpAddresses");
        w.BeginObject();
        for (const auto& [mac, ip] : d.mac_and_ip) {
          w.Key(mac);
          w.String(ip);
        }
        w.EndObject();
      }
      OptionalString(w, "loggedInUser", d.logged_in_user);
      OptionalString(w, "language", d.language);
      w.EndObject();
    }
    w.Key("Agent");
    if (!c.agent) {
      w.Null();
    } else {
      w.BeginObject();
      OptionalString(w, "tenantUuid", c.agent->tenant_uuid);
      OptionalString(w, "siteUuid", c.agent->site_uuid);
      OptionalString(w, "agentUuid", c.agent->agent_uuid);
      w.EndObject();
    }
    w.EndObject();
  }
  w.Key("LastSync");
  if (!data.last_sync) {
    w.Null();
  } else {
    // Member names in byte order, as the numbers' texts sort.
    std::map<std::string, std::string> sorted;
    for (const auto& [k, v] : *data.last_sync) sorted[std::to_string(k)] = v;
    w.BeginObject();
    for (const auto& [k, v] : sorted) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  w.EndObject();
}

base::Error DecodeStateRecord(const nlohmann::json& j, StateData* data) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError("", "cloud.stateData", j);
  StateData out = *data;
  Obj root(j, "");
  TAVRO_RETURN_IF_ERROR(root.Section("Config", &out.config, [](const Obj& c, Config* s) {
    TAVRO_RETURN_IF_ERROR(c.Section("Gateway", &s->gateway, [](const Obj& g, GatewayConfig* t) {
      TAVRO_RETURN_IF_ERROR(g.Bool("Ssl", &t->ssl));
      TAVRO_RETURN_IF_ERROR(g.String("Url", &t->url));
      return g.Duration("Timeout", &t->timeout);
    }));
    TAVRO_RETURN_IF_ERROR(c.Section("Runtime", &s->runtime, [](const Obj& r, RuntimeConfig* t) {
      TAVRO_RETURN_IF_ERROR(r.Duration("Heartbeat", &t->heartbeat));
      TAVRO_RETURN_IF_ERROR(r.Bool("PowerSave", &t->power_save));
      TAVRO_RETURN_IF_ERROR(r.String("PolicyUuid", &t->policy_uuid));
      TAVRO_RETURN_IF_ERROR(r.String("PolicyName", &t->policy_name));
      TAVRO_RETURN_IF_ERROR(r.String("MagicNumber", &t->magic_number));
      TAVRO_RETURN_IF_ERROR(r.Duration("ScanJitter", &t->scan_jitter));
      return r.Duration("EvenSyncTimer", &t->even_sync_timer);
    }));
    TAVRO_RETURN_IF_ERROR(c.Section("Device", &s->device, [](const Obj& d, DeviceIdentity* t) {
      TAVRO_RETURN_IF_ERROR(d.String("name", &t->name));
      TAVRO_RETURN_IF_ERROR(d.String("domain", &t->domain));
      TAVRO_RETURN_IF_ERROR(d.String("computerType", &t->computer_type));
      TAVRO_RETURN_IF_ERROR(d.String("osName", &t->os_name));
      TAVRO_RETURN_IF_ERROR(d.String("osVersion", &t->os_version));
      TAVRO_RETURN_IF_ERROR(d.StringMap("macAndIpAddresses", &t->mac_and_ip));
      TAVRO_RETURN_IF_ERROR(d.String("loggedInUser", &t->logged_in_user));
      return d.String("language", &t->language);
    }));
    return c.Section("Agent", &s->agent, [](const Obj& a, AgentIdentity* t) {
      TAVRO_RETURN_IF_ERROR(a.String("tenantUuid", &t->tenant_uuid));
      TAVRO_RETURN_IF_ERROR(a.String("siteUuid", &t->site_uuid));
      return a.String("agentUuid", &t->agent_uuid);
    });
  }));
  if (const json* ls = Member(j, "LastSync")) {
    if (ls->is_null()) {
      out.last_sync.reset();
    } else if (!ls->is_object()) {
      return TypeError("LastSync", "map[cloud.SyncType]string", *ls);
    } else {
      std::map<int, std::string> m = out.last_sync.value_or(std::map<int, std::string>{});
      for (auto i = ls->begin(); i != ls->end(); ++i) {
        int key = 0;
        const std::string& k = i.key();
        auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), key);
        if (ec != std::errc() || p != k.data() + k.size()) {
          return base::Errorf("json: cannot unmarshal number %s into Go value of type cloud.SyncType", k.c_str());
        }
        if (!i.value().is_string()) return TypeError("LastSync", "string", i.value());
        m[key] = i.value().get<std::string>();
      }
      out.last_sync = std::move(m);
    }
  }
  *data = std::move(out);
  return {};
}

}  // namespace tavro::cloud
