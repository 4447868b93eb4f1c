/*
 * Translates the cloud state to and from JSON. Encoding walks the structure in a fixed order
 * straight into a writer and stores absent sections as null. Decoding goes through Obj, a view of
 * one JSON object: nested Section calls hand a child view and the matching structure to a
 * callback, which reads the members. The views of one decode share one Errors collector, so
 * reading goes on past a bad member and the caller gets the first error at the end.
 */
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
  // The pointer leads into `obj`, so it is valid only as long as that document is.
  if (it != obj.end()) return &*it;
  // Objects of this JSON type are sorted by key, so among several spellings the first in byte
  // order wins: with "CONFIG" and "config" stored, a search for "Config" takes "CONFIG".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    // Sizes are compared first because strncasecmp stops after name.size() bytes; "Urls" would
    // otherwise match "Url".
    if (i.key().size() == name.size() && strncasecmp(i.key().data(), name.data(), name.size()) == 0) return &*i;
  }
  return nullptr;
}

base::Error TypeError(std::string_view field, const char* want, const json& got) {
  // The length is passed along because a string_view need not end in a zero byte.
  return base::Errorf("json: cannot unmarshal %s into field %.*s of type %s", got.type_name(),
                      static_cast<int>(field.size()), field.data(), want);
}

// The first decoding error of a record; the members after it go on.
class Errors {
 public:
  void Add(base::Error err) {
    // First means first in decoding order, not in the order of the stored text: a bad Gateway
    // member is reported ahead of a bad Agent one wherever they stand.
    if (err && !first_) first_ = std::move(err);
  }
  base::Error Take() { return std::move(first_); }

 private:
  base::Error first_;
};

// One object of the record. A member of the wrong type is noted in
// `errors` and skipped: its neighbours still decode, so one bad member
// never costs the agent its identity or its sync marks.
class Obj {
 public:
  // Keeps a reference to `j` and a bare pointer to `errors`, so both must outlive the view. Child
  // views meet this by living only for the callback of one Section call.
  Obj(const json& j, std::string path, Errors* errors) : j_(j), path_(std::move(path)), errors_(errors) {}
  void String(std::string_view name, std::string* out) const {
    const json* m = Member(j_, name);
    // For a plain member null counts as missing: the value already in `out` stays. Only sections
    // and LastSync are cleared by null.
    if (!m || m->is_null()) return;
    if (!m->is_string()) return errors_->Add(TypeError(Path(name), "string", *m));
    *out = m->get<std::string>();
  }
  void Bool(std::string_view name, bool* out) const {
    const json* m = Member(j_, name);
    if (!m || m->is_null()) return;
    if (!m->is_boolean()) return errors_->Add(TypeError(Path(name), "bool", *m));
    *out = m->get<bool>();
  }
  void Duration(std::string_view name, std::chrono::nanoseconds* out) const {
    const json* m = Member(j_, name);
    if (!m || m->is_null()) return;
    // The parser keeps non-negative integers as unsigned, so 180000000000 takes this branch and -5
    // the signed one below.
    if (m->is_number_unsigned()) {
      // A count above INT64_MAX does not fit the signed type; 18446744073709551615 would turn into
      // -1.
      if (m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return errors_->Add(TypeError(Path(name), "time.Duration", *m));
      }
      *out = std::chrono::nanoseconds(static_cast<int64_t>(m->get<uint64_t>()));
      return;
    }
    // A number with a fraction, such as 1.5, is refused rather than rounded.
    if (!m->is_number_integer()) return errors_->Add(TypeError(Path(name), "time.Duration", *m));
    *out = std::chrono::nanoseconds(m->get<int64_t>());
  }
  void StringMap(std::string_view name, std::map<std::string, std::string>* out) const {
    const json* m = Member(j_, name);
    if (!m || m->is_null()) return;
    if (!m->is_object()) return errors_->Add(TypeError(Path(name), "map[string]string", *m));
    // Filled aside and moved in at the end, so one value that is not a string leaves the old map
    // whole. On success the new map replaces the old one; the two are not merged.
    std::map<std::string, std::string> got;
    for (auto i = m->begin(); i != m->end(); ++i) {
      if (!i.value().is_string()) return errors_->Add(TypeError(Path(name), "string", i.value()));
      got[i.key()] = i.value().get<std::string>();
    }
    *out = std::move(got);
  }
  // A section: null makes it absent, an object is decoded over it (a
  // missing section starting from zero values), anything else leaves it.
  template <typename T, typename Fn>
  void Section(std::string_view name, std::optional<T>* out, Fn&& fn) const {
    const json* m = Member(j_, name);
    if (!m) return;
    if (m->is_null()) {
      out->reset();
      return;
    }
    if (!m->is_object()) return errors_->Add(TypeError(Path(name), "object", *m));
    // Works on a copy of the held section, so members the object lacks keep their values. The copy
    // is stored even when some members failed, since those were left as they were.
    T section = out->has_value() ? **out : T{};
    fn(Obj(*m, Path(name), errors_), &section);
    *out = std::move(section);
  }

 private:
  // Joins names with dots, so an error deep in the record reads Config.Gateway.Timeout; at the
  // root the path is empty and the bare name is used.
  std::string Path(std::string_view name) const { return path_.empty() ? std::string(name) : path_ + "." + std::string(name); }
  const json& j_;
  std::string path_;
  Errors* errors_;
};

void OptionalString(base::JsonWriter& w, const char* key, const std::string& v) {
  // An empty text is not written, so decoding the record over a filled state keeps the text held
  // there instead of clearing it.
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
  // An enum with a fixed underlying type can hold any int, such as 7, so control can get past the
  // switch.
  return "";
}

// Appends one object to `w` and leaves finishing the writer to the caller.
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
      // The bare nanosecond count is written: thirty seconds become 30000000000.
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
    // Keys 10 and 2 come out in that order as texts, whereas the integer map would give 2 first.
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
  // A stored null is a success that leaves `data` untouched, unlike a null Config inside the
  // record.
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError("", "cloud.stateData", j);
  Errors errors;
  Obj root(j, "", &errors);
  // A null here drops all four inner sections at once; a null on an inner section drops that one
  // alone.
  root.Section("Config", &data->config, [](const Obj& c, Config* s) {
    c.Section("Gateway", &s->gateway, [](const Obj& g, GatewayConfig* t) {
      g.Bool("Ssl", &t->ssl);
      g.String("Url", &t->url);
      g.Duration("Timeout", &t->timeout);
    });
    c.Section("Runtime", &s->runtime, [](const Obj& r, RuntimeConfig* t) {
      r.Duration("Heartbeat", &t->heartbeat);
      r.Bool("PowerSave", &t->power_save);
      r.String("PolicyUuid", &t->policy_uuid);
      r.String("PolicyName", &t->policy_name);
      r.String("MagicNumber", &t->magic_number);
      r.Duration("ScanJitter", &t->scan_jitter);
      r.Duration("EvenSyncTimer", &t->even_sync_timer);
    });
    c.Section("Device", &s->device, [](const Obj& d, DeviceIdentity* t) {
      d.String("name", &t->name);
      d.String("domain", &t->domain);
      d.String("computerType", &t->computer_type);
      d.String("osName", &t->os_name);
      d.String("osVersion", &t->os_version);
      d.StringMap("macAndIpAddresses", &t->mac_and_ip);
      d.String("loggedInUser", &t->logged_in_user);
      d.String("language", &t->language);
    });
    c.Section("Agent", &s->agent, [](const Obj& a, AgentIdentity* t) {
      a.String("tenantUuid", &t->tenant_uuid);
      a.String("siteUuid", &t->site_uuid);
      a.String("agentUuid", &t->agent_uuid);
    });
  });
  // Read apart from StringMap because the keys must be numbers and a bad entry is skipped singly,
  // where StringMap would give up the whole map.
  if (const json* ls = Member(j, "LastSync")) {
    if (ls->is_null()) {
      data->last_sync.reset();
    } else if (!ls->is_object()) {
      errors.Add(TypeError("LastSync", "map[cloud.SyncType]string", *ls));
    } else {
      // Starts from the marks already held, so sync types missing from the record keep theirs.
      std::map<int, std::string> m = data->last_sync.value_or(std::map<int, std::string>{});
      // A bad mark costs that mark alone.
      for (auto i = ls->begin(); i != ls->end(); ++i) {
        int key = 0;
        const std::string& k = i.key();
        auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), key);
        // from_chars stops at the first character that does not fit, so "1x" would pass as 1 if
        // the end were not checked. A number too large for int is caught through `ec`.
        if (ec != std::errc() || p != k.data() + k.size()) {
          errors.Add(base::Errorf("json: cannot unmarshal number %s into Go value of type cloud.SyncType", k.c_str()));
          continue;
        }
        if (!i.value().is_string()) {
          errors.Add(TypeError("LastSync", "string", i.value()));
          continue;
        }
        // Two spellings of a number share one key. Entries are visited in byte order, so "1"
        // overwrites "01".
        m[key] = i.value().get<std::string>();
      }
      data->last_sync = std::move(m);
    }
  }
  // An error does not mean `data` is unchanged: good members on either side of the bad one have
  // been applied.
  return errors.Take();
}

}  // namespace tavro::cloud
