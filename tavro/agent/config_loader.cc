/*
 * Turns TOML text into a Config by laying the file's values over a record that already holds
 * defaults. The text is parsed whole first; then a Decoder for each table looks up the known names
 * and writes the matching fields, handing nested tables to a callback with a Decoder of their own.
 * A name the file lacks leaves its field alone, which is how defaults survive. The first error
 * ends the decoding and travels up through the callbacks, so LoadConfig works on a copy that is
 * dropped on failure.
 */
#include "tavro/agent/config_loader.h"

#include <limits>

#include "base/file.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/toml_reader.h"

namespace tavro::agent {
namespace {

// Walks one table of the record; `path` is the dotted key of the table.
class Decoder {
 public:
  // The table is held by reference, so the parsed root must outlive the Decoder and those made
  // from it.
  Decoder(const toml::table& t, std::string path) : t_(t), path_(std::move(path)) {}

  const toml::node* Find(std::string_view name, std::string* key) const {
    return base::FindTomlKey(t_, name, key);
  }

  // An absent key is success, not an error, and *out keeps its value; the other readers below
  // follow the same pattern. An empty text in the file is present and does overwrite the default.
  base::Error String(std::string_view name, std::string* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_string()) return Mismatch(*n, key, "string");
    *out = n->as_string()->get();
    return {};
  }

  base::Error Int(std::string_view name, int64_t* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    // There is no conversion between number types: 1.5 is a float node and fails here instead of
    // being cut to 1.
    if (!n->is_integer()) return Mismatch(*n, key, "int64");
    *out = n->as_integer()->get();
    return {};
  }

  base::Error Int8(std::string_view name, int8_t* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_integer()) return Mismatch(*n, key, "int8");
    int64_t v = n->as_integer()->get();
    // Checked on the 64-bit value before narrowing, since a cast alone would quietly turn 300 into
    // 44. The bounds -128 and 127 themselves are accepted.
    if (v < std::numeric_limits<int8_t>::min() || v > std::numeric_limits<int8_t>::max()) {
      return base::Errorf("toml: line %u (last key \"%s\"): %lld is out of range for int8",
                          Line(*n), Dotted(key).c_str(), static_cast<long long>(v));
    }
    *out = static_cast<int8_t>(v);
    return {};
  }

  base::Error Bool(std::string_view name, bool* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_boolean()) return Mismatch(*n, key, "bool");
    *out = n->as_boolean()->get();
    return {};
  }

  base::Error Duration(std::string_view name, std::chrono::nanoseconds* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    // A text such as "30s" is refused; five seconds is written 5000000000.
    if (!n->is_integer()) return Mismatch(*n, key, "duration");
    *out = std::chrono::nanoseconds(n->as_integer()->get());
    return {};
  }

  // A list of texts in the file replaces the list whole.
  base::Error StringList(std::string_view name, std::vector<std::string>* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_array()) return Mismatch(*n, key, "[]string");
    // Collected aside and moved into *out at the end, so a wrong element, as in ["/a", 2], leaves
    // the old list intact. An empty array is a valid value and empties the list.
    std::vector<std::string> list;
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string()) return Mismatch(e, key, "string");
      list.push_back(e.as_string()->get());
    }
    *out = std::move(list);
    return {};
  }

  // A table of texts under their own keys (kept exactly as written); the
  // file's table replaces the map whole.
  base::Error StringMap(std::string_view name, std::map<std::string, std::string>* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_table()) return Mismatch(*n, key, "map[string]string");
    std::map<std::string, std::string> map;
    // These keys are data, not field names, so they are copied without the case-blind lookup of
    // Find: "/Opt/App" and "/opt/app" would be two entries.
    for (const auto& [k, v] : *n->as_table()) {
      if (!v.is_string()) return Mismatch(v, key, "string");
      map[std::string(k.str())] = v.as_string()->get();
    }
    *out = std::move(map);
    return {};
  }

  // Runs `fn` on the sub-table `name` when the file has it.
  template <typename Fn>
  base::Error Table(std::string_view name, Fn&& fn) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_table()) return Mismatch(*n, key, "table");
    // The sub-decoder carries the longer path, so inside "scan" under "services" an error names
    // services.scan. It lives just for this call; `fn` must not keep a reference to it.
    Decoder sub(*n->as_table(), Dotted(key));
    return fn(sub);
  }

  // An array of tables: exactly the file's number of entries. When they fit
  // in the current entries each is decoded over the entry at its position;
  // otherwise every entry starts from empty values.
  template <typename T, typename Fn>
  base::Error TableArray(std::string_view name, std::vector<T>* out, Fn&& fn) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_array()) return Mismatch(*n, key, "[]table");
    const toml::array& arr = *n->as_array();
    std::vector<T> list;
    // With two current entries, a file with one entry starts from a copy of the first and drops
    // the second, while a file with three starts from three blank ones. Matching goes by position,
    // never by the entry's name. Copying also keeps *out unchanged until the whole array has
    // decoded.
    if (arr.size() <= out->size()) {
      list.assign(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(arr.size()));
    } else {
      list.resize(arr.size());
    }
    for (size_t i = 0; i < arr.size(); ++i) {
      const toml::node& e = arr[i];
      if (!e.is_table()) return Mismatch(e, key, "table");
      // The path has no index, so a bad level in any entry is reported as
      // services.log.service.level; the line number tells the entries apart.
      Decoder sub(*e.as_table(), Dotted(key));
      TAVRO_RETURN_IF_ERROR(fn(sub, &list[i]));
    }
    *out = std::move(list);
    return {};
  }

 private:
  static unsigned Line(const toml::node& n) { return static_cast<unsigned>(n.source().begin.line); }
  std::string Dotted(const std::string& key) const {
    // The root Decoder has an empty path, and without this test its keys would be reported with a
    // leading dot.
    return path_.empty() ? key : path_ + "." + key;
  }
  base::Error Mismatch(const toml::node& n, const std::string& key, const char* want) const {
    return base::Errorf(
        "toml: line %u (last key \"%s\"): incompatible types: TOML value has type %s; "
        "destination has type %s",
        Line(n), Dotted(key).c_str(), base::TomlTypeName(n.type()), want);
  }

  const toml::table& t_;
  std::string path_;
};

// Has the (Decoder&, T*) shape TableArray calls for each entry. Keys missing from an entry keep
// whatever TableArray put there: the built-in entry's values or blanks.
base::Error DecodeLogService(Decoder& d, log::ServiceConfig* s) {
  TAVRO_RETURN_IF_ERROR(d.String("service", &s->service));
  TAVRO_RETURN_IF_ERROR(d.String("type", &s->type));
  TAVRO_RETURN_IF_ERROR(d.Int8("level", &s->level));
  TAVRO_RETURN_IF_ERROR(d.String("filename", &s->filename));
  TAVRO_RETURN_IF_ERROR(d.Int("max_size", &s->max_size));
  TAVRO_RETURN_IF_ERROR(d.Int("max_backups", &s->max_backups));
  return d.Int("max_age", &s->max_age);
}

// File keys and field names differ in places, so renaming one side does not rename the other:
// demand_pool_size fills on_demand_pool_size, def_update fills update, ap.fs fills protect, and
// quarantine.location fills quarantine.folder. Fields are read in the order of the calls, not of
// the file, so with two bad values the one read first here is reported, even if it stands lower in
// the file.
base::Error DecodeServices(Decoder& d, CoreConfig* c) {
  TAVRO_RETURN_IF_ERROR(d.Table("scan", [&](Decoder& s) -> base::Error {
    TAVRO_RETURN_IF_ERROR(s.Int("demand_pool_size", &c->scan.on_demand_pool_size));
    TAVRO_RETURN_IF_ERROR(s.Int("access_pool_size", &c->scan.on_access_pool_size));
    TAVRO_RETURN_IF_ERROR(s.Table("sdk", [&](Decoder& k) -> base::Error {
      TAVRO_RETURN_IF_ERROR(k.String("lib", &c->scan.sdk.lib));
      TAVRO_RETURN_IF_ERROR(k.String("client_id", &c->scan.sdk.client_id));
      TAVRO_RETURN_IF_ERROR(k.String("plugins", &c->scan.sdk.plugins));
      return k.Duration("scan_timeout", &c->scan.sdk.scan_timeout);
    }));
    return s.Int("max_file_size", &c->scan.max_file_size);
  }));
  TAVRO_RETURN_IF_ERROR(d.Table("ap", [&](Decoder& a) -> base::Error {
    TAVRO_RETURN_IF_ERROR(a.Table("sdk", [&](Decoder& k) -> base::Error {
      TAVRO_RETURN_IF_ERROR(k.String("lib", &c->ap.sdk.lib));
      return k.Int("threads", &c->ap.sdk.threads);
    }));
    TAVRO_RETURN_IF_ERROR(a.String("location", &c->ap.location));
    TAVRO_RETURN_IF_ERROR(a.Table("fs", [&](Decoder& f) -> base::Error {
      TAVRO_RETURN_IF_ERROR(f.StringList("protected", &c->ap.protect.protected_paths));
      return f.StringList("exceptions", &c->ap.protect.excepted_paths);
    }));
    return a.String("test_source", &c->ap.test_source);
  }));
  TAVRO_RETURN_IF_ERROR(d.Table("def_update", [&](Decoder& u) -> base::Error {
    // A callback with a single return needs no declared result type; the longer ones name
    // base::Error so that their early returns and final return agree.
    TAVRO_RETURN_IF_ERROR(u.Table("sdk", [&](Decoder& k) { return k.String("lib", &c->update.sdk.lib); }));
    TAVRO_RETURN_IF_ERROR(u.String("remote", &c->update.remote));
    TAVRO_RETURN_IF_ERROR(u.String("trusted_key", &c->update.trusted_key));
    return u.Table("proxy", [&](Decoder& p) -> base::Error {
      TAVRO_RETURN_IF_ERROR(p.String("server", &c->update.proxy.server));
      return p.String("auth", &c->update.proxy.auth);
    });
  }));
  TAVRO_RETURN_IF_ERROR(d.Table("app_update", [&](Decoder& a) -> base::Error {
    auto& u = c->app_update;
    TAVRO_RETURN_IF_ERROR(a.String("update_cmd", &u.update_cmd));
    TAVRO_RETURN_IF_ERROR(a.String("uninst_cmd", &u.uninst_cmd));
    TAVRO_RETURN_IF_ERROR(a.String("shutdown_cmd", &u.shutdown_cmd));
    TAVRO_RETURN_IF_ERROR(a.String("restart_cmd", &u.restart_cmd));
    TAVRO_RETURN_IF_ERROR(a.String("code", &u.code));
    TAVRO_RETURN_IF_ERROR(a.String("vendor", &u.vendor));
    TAVRO_RETURN_IF_ERROR(a.String("repo_type", &u.repo_type));
    TAVRO_RETURN_IF_ERROR(a.String("repo_url", &u.repo_url));
    TAVRO_RETURN_IF_ERROR(a.String("packages", &u.packages));
    TAVRO_RETURN_IF_ERROR(a.Duration("timeout", &u.timeout));
    return a.String("product_name", &u.product_name);
  }));
  TAVRO_RETURN_IF_ERROR(d.String("plugins", &c->plugins));
  TAVRO_RETURN_IF_ERROR(d.Table("quarantine", [&](Decoder& q) -> base::Error {
    TAVRO_RETURN_IF_ERROR(q.Table("sdk", [&](Decoder& k) { return k.String("lib", &c->quarantine.sdk.lib); }));
    TAVRO_RETURN_IF_ERROR(q.String("location", &c->quarantine.folder));
    return q.Int("max_file_size", &c->quarantine.max_file_size);
  }));
  TAVRO_RETURN_IF_ERROR(d.Table("log", [&](Decoder& l) -> base::Error {
    TAVRO_RETURN_IF_ERROR(l.Bool("interactive", &c->log.interactive));
    return l.TableArray("service", &c->log.services, DecodeLogService);
  }));
  return d.Table("storage", [&](Decoder& s) -> base::Error {
    TAVRO_RETURN_IF_ERROR(s.String("kind", &c->storage.kind));
    return s.String("location", &c->storage.location);
  });
}

// applications goes through StringMap and exclude_bundles through StringList, so naming either in
// the file discards its default contents instead of adding to them.
base::Error DecodeAgent(Decoder& d, EndpointConfig* e) {
  TAVRO_RETURN_IF_ERROR(d.String("addr_type", &e->addr_type));
  TAVRO_RETURN_IF_ERROR(d.String("address", &e->address));
  TAVRO_RETURN_IF_ERROR(d.Bool("ssl", &e->ssl));
  TAVRO_RETURN_IF_ERROR(d.Table("ap", [&](Decoder& a) -> base::Error {
    TAVRO_RETURN_IF_ERROR(a.Duration("suppress", &e->ap.suppress));
    TAVRO_RETURN_IF_ERROR(a.StringList("exclude_bundles", &e->ap.exclude_bundles));
    return a.StringMap("applications", &e->ap.applications);
  }));
  return d.Duration("max_suspend_timeout", &e->max_suspend_timeout);
}

}  // namespace

base::Error DecodeConfig(std::string_view text, Config* config) {
  base::Result<toml::table> root = base::ParseToml(text);
  // A syntax error returns before any field is written; a type error found later can leave the
  // fields read before it changed.
  if (!root.ok()) return root.error();
  Decoder d(*root, "");
  TAVRO_RETURN_IF_ERROR(d.Table("supervisor", [&](Decoder& s) {
    return s.String("defs", &config->supervisor.defs);
  }));
  TAVRO_RETURN_IF_ERROR(d.Table("services", [&](Decoder& s) { return DecodeServices(s, &config->core); }));
  return d.Table("agent", [&](Decoder& a) { return DecodeAgent(a, &config->agent); });
}

base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path, const Config& defaults) {
  // The caller's defaults are copied, never decoded into, so one defaults record can serve many
  // loads.
  auto config = std::make_shared<Config>(defaults);
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  TAVRO_RETURN_IF_ERROR(DecodeConfig(*text, config.get()));
  return config;
}

base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path) {
  std::shared_ptr<Config> defaults = DefaultConfig();
  // DefaultConfig may yield null; the file is then decoded over an empty Config.
  return LoadConfig(path, defaults ? *defaults : Config{});
}

base::Result<std::shared_ptr<Config>> LoadDefaultConfig(const ConfigHost& host,
                                                        const Defaults& defaults) {
  for (const std::string& folder : defaults.folders.config_search) {
    std::string path = base::path::Join(folder, "tavro.toml");
    base::Result<bool> is_dir = host.IsDir(path);
    // A path that cannot be examined, most often because it is missing, or that is a folder moves
    // the search on. The first file found settles the result: if it fails to read or decode, that
    // error is returned and later folders are not tried.
    if (is_dir.ok() && !*is_dir) return LoadConfig(path, defaults.config ? *defaults.config : Config{});
  }
  // This is the shared record itself, not a copy, so a change made through the returned pointer
  // also shows in `defaults`. It is null when defaults.config is.
  return defaults.config;
}

base::Result<std::shared_ptr<Config>> LoadDefaultConfig() {
  SystemConfigHost host;
  return LoadDefaultConfig(host, ProcessDefaults());
}

}  // namespace tavro::agent
