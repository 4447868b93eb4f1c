#include "tavro/agent/config_loader.h"

#include <toml++/toml.h>

#include <limits>

#include "core/base/file.h"
#include "core/base/path.h"
#include "core/base/strings.h"

namespace tavro::agent {
namespace {

// The TOML reader's test for non-ASCII blanks reaches an unreachable point
// for these code points, and it runs that test on characters outside
// strings, after line-ending backslashes and while skipping a bad value.
// They are swapped for private-use code points (0xF0000 + c) before
// parsing and swapped back in every decoded text.
bool ReaderUnsafe(uint32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x2FFF) || (c >= 0x3001 && c <= 0x3057) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}
constexpr uint32_t kShieldBase = 0xF0000;

// Decodes one well-formed UTF-8 sequence at `s[i]`; 0 length when none.
uint32_t DecodeUtf8(std::string_view s, size_t i, size_t* len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  *len = 0;
  unsigned char c = b(i);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  uint32_t r = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF))) return 0;
  *len = n;
  return r;
}


// Text for the reader. A file that already holds one of the swapped-in
// private-use code points cannot be told apart after parsing and is refused.
base::Result<std::string> Shield(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  unsigned line = 1;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    uint32_t r = static_cast<unsigned char>(s[i]) >= 0x80 ? DecodeUtf8(s, i, &len) : 0;
    if (len == 0) {
      if (s[i] == '\n') ++line;
      out.push_back(s[i++]);
      continue;
    }
    if (r >= kShieldBase && ReaderUnsafe(r - kShieldBase)) {
      return base::Errorf("toml: line %u: unsupported private-use character U+%X", line, r);
    }
    if (ReaderUnsafe(r)) {
      base::AppendUtf8(&out, kShieldBase + r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string Unshield(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    uint32_t r = static_cast<unsigned char>(s[i]) >= 0x80 ? DecodeUtf8(s, i, &len) : 0;
    if (len == 0) {
      out.push_back(s[i++]);
      continue;
    }
    if (r >= kShieldBase && ReaderUnsafe(r - kShieldBase)) {
      base::AppendUtf8(&out, r - kShieldBase);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}


// Walks one table of the record; `path` is the dotted key of the table.
class Decoder {
 public:
  Decoder(const toml::table& t, std::string path) : t_(t), path_(std::move(path)) {}

  const toml::node* Find(std::string_view name, std::string* key) const { return FindTomlKey(t_, name, key); }

  base::Error String(std::string_view name, std::string* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_string()) return Mismatch(*n, key, "string");
    *out = Unshield(n->as_string()->get());
    return {};
  }

  base::Error Int(std::string_view name, int64_t* out) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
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
    std::vector<std::string> list;
    for (const toml::node& e : *n->as_array()) {
      if (!e.is_string()) return Mismatch(e, key, "string");
      list.push_back(Unshield(e.as_string()->get()));
    }
    *out = std::move(list);
    return {};
  }

  // Runs `fn` on the sub-table `name` when the file has it.
  template <typename Fn>
  base::Error Table(std::string_view name, Fn&& fn) {
    std::string key;
    const toml::node* n = Find(name, &key);
    if (!n) return {};
    if (!n->is_table()) return Mismatch(*n, key, "table");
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
    if (arr.size() <= out->size()) {
      list.assign(out->begin(), out->begin() + static_cast<std::ptrdiff_t>(arr.size()));
    } else {
      list.resize(arr.size());
    }
    for (size_t i = 0; i < arr.size(); ++i) {
      const toml::node& e = arr[i];
      if (!e.is_table()) return Mismatch(e, key, "table");
      Decoder sub(*e.as_table(), Dotted(key));
      TAVRO_RETURN_IF_ERROR(fn(sub, &list[i]));
    }
    *out = std::move(list);
    return {};
  }

 private:
  static unsigned Line(const toml::node& n) { return static_cast<unsigned>(n.source().begin.line); }
  std::string Dotted(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }
  base::Error Mismatch(const toml::node& n, const std::string& key, const char* want) const {
    return base::Errorf(
        "toml: line %u (last key \"%s\"): incompatible types: TOML value has type %s; "
        "destination has type %s",
        Line(n), Dotted(key).c_str(), TomlTypeName(n.type()), want);
  }

  const toml::table& t_;
  std::string path_;
};

bool IsBareKeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The TOML reader asserts (and in optimised builds assumes) that a table
// header's key starts with a key character, so "[?]" would abort the agent
// instead of failing to load. Headers are found here first, outside strings
// and comments, and such a header is reported as a syntax error.
base::Error PrecheckToml(std::string_view t) {
  unsigned line = 1;
  bool line_start = true;
  // The reader skips a byte-order mark at the very start.
  size_t i = base::HasPrefix(t, "\xEF\xBB\xBF") ? 3 : 0;
  auto at = [&](size_t k) -> int { return k < t.size() ? static_cast<unsigned char>(t[k]) : -1; };
  auto fail = [&](const char* what) { return base::Errorf("toml: line %u: %s", line, what); };
  auto skip_string = [&](char q) -> base::Error {
    bool multi = at(i + 1) == q && at(i + 2) == q;
    i += multi ? 3 : 1;
    while (i < t.size()) {
      char c = t[i];
      if (c == '\\' && q == '"') {
        int n = at(i + 1);
        if (n == '\n') ++line;
        i += 2;
        continue;
      }
      if (c == '\n') {
        ++line;
        if (!multi) return {};
      }
      if (c == q && (!multi || (at(i + 1) == q && at(i + 2) == q))) {
        i += multi ? 3 : 1;
        // A multi-line string may end with up to two more quotes.
        while (multi && at(i) == q) ++i;
        return {};
      }
      ++i;
    }
    return {};
  };
  while (i < t.size()) {
    char c = t[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      line_start = false;
      TAVRO_RETURN_IF_ERROR(skip_string(c));
      continue;
    }
    if (c == '[' && line_start) {
      size_t k = i + 1;
      if (at(k) == '[') ++k;
      while (at(k) == ' ' || at(k) == '\t') ++k;
      int n = at(k);
      // A second '[' after blanks is the reader's own "[ [" error.
      bool ok = n == -1 || n == '"' || n == '\'' || n == ']' || (n == '[' && at(i + 1) != '[') ||
                IsBareKeyChar(static_cast<unsigned char>(n));
      if (!ok) return fail("expected bare key starting character or string delimiter in table header");
    }
    line_start = false;
    ++i;
  }
  return {};
}

base::Error DecodeLogService(Decoder& d, log::ServiceConfig* s) {
  TAVRO_RETURN_IF_ERROR(d.String("service", &s->service));
  TAVRO_RETURN_IF_ERROR(d.String("type", &s->type));
  TAVRO_RETURN_IF_ERROR(d.Int8("level", &s->level));
  TAVRO_RETURN_IF_ERROR(d.String("filename", &s->filename));
  TAVRO_RETURN_IF_ERROR(d.Int("max_size", &s->max_size));
  TAVRO_RETURN_IF_ERROR(d.Int("max_backups", &s->max_backups));
  return d.Int("max_age", &s->max_age);
}

base::Error DecodeServices(Decoder& d, services::CoreConfig* c) {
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
    TAVRO_RETURN_IF_ERROR(a.String("code", &u.code));
    TAVRO_RETURN_IF_ERROR(a.String("vendor", &u.vendor));
    TAVRO_RETURN_IF_ERROR(a.String("repo_type", &u.repo_type));
    TAVRO_RETURN_IF_ERROR(a.String("repo_url", &u.repo_url));
    TAVRO_RETURN_IF_ERROR(a.String("packages", &u.packages));
    return a.String("product_name", &u.product_name);
  }));
  TAVRO_RETURN_IF_ERROR(d.String("plugins", &c->plugins));
  TAVRO_RETURN_IF_ERROR(d.Table("quarantine", [&](Decoder& q) -> base::Error {
    TAVRO_RETURN_IF_ERROR(q.Table("sdk", [&](Decoder& k) { return k.String("lib", &c->quarantine.sdk.lib); }));
    return q.String("location", &c->quarantine.folder);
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

base::Error DecodeAgent(Decoder& d, EndpointConfig* e) {
  TAVRO_RETURN_IF_ERROR(d.String("addr_type", &e->addr_type));
  TAVRO_RETURN_IF_ERROR(d.String("address", &e->address));
  TAVRO_RETURN_IF_ERROR(d.Bool("ssl", &e->ssl));
  TAVRO_RETURN_IF_ERROR(d.Table("ap", [&](Decoder& a) -> base::Error {
    TAVRO_RETURN_IF_ERROR(a.Duration("suppress", &e->ap.suppress));
    return a.StringList("exclude_bundles", &e->ap.exclude_bundles);
  }));
  return d.Duration("max_suspend_timeout", &e->max_suspend_timeout);
}

}  // namespace

const char* TomlTypeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table: return "table";
    case toml::node_type::array: return "array";
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "datetime";
    default: return "none";
  }
}

const toml::node* FindTomlKey(const toml::table& t, std::string_view name, std::string* key) {
  if (const toml::node* n = t.get(name)) {
    *key = std::string(name);
    return n;
  }
  const toml::node* best = nullptr;
  for (const auto& [k, v] : t) {
    if (!base::EqualFoldAscii(k.str(), name)) continue;
    const auto& pv = v.source().begin;
    const auto& pb = best ? best->source().begin : pv;
    if (!best || (pv.line != pb.line ? pv.line > pb.line : pv.column > pb.column)) {
      best = &v;
      *key = std::string(k.str());
    }
  }
  return best;
}

base::Error DecodeConfig(std::string_view text, Config* config) {
  TAVRO_RETURN_IF_ERROR(PrecheckToml(text));
  base::Result<std::string> shielded = Shield(text);
  if (!shielded.ok()) return shielded.error();
  toml::table root;
  try {
    root = toml::parse(*shielded);
  } catch (const toml::parse_error& e) {
    return base::Errorf("toml: line %u (column %u): %s",
                        static_cast<unsigned>(e.source().begin.line),
                        static_cast<unsigned>(e.source().begin.column),
                        std::string(e.description()).c_str());
  }
  Decoder d(root, "");
  TAVRO_RETURN_IF_ERROR(d.Table("supervisor", [&](Decoder& s) {
    return s.String("defs", &config->supervisor.defs);
  }));
  TAVRO_RETURN_IF_ERROR(d.Table("services", [&](Decoder& s) { return DecodeServices(s, &config->core); }));
  return d.Table("agent", [&](Decoder& a) { return DecodeAgent(a, &config->agent); });
}

base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path, const Config& defaults) {
  auto config = std::make_shared<Config>(defaults);
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return text.error();
  TAVRO_RETURN_IF_ERROR(DecodeConfig(*text, config.get()));
  return config;
}

base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path) {
  std::shared_ptr<Config> defaults = DefaultConfig();
  return LoadConfig(path, defaults ? *defaults : Config{});
}

base::Result<std::shared_ptr<Config>> LoadDefaultConfig(const ConfigHost& host,
                                                        const Defaults& defaults) {
  std::vector<std::string> folders;
  for (const char* var : {"TAVRO_AGENT_HOME", "TAVRO_AGENT_BASE"}) {
    std::string v = host.Getenv(var).value_or("");
    if (!v.empty()) folders.push_back(v);
  }
  folders.push_back(base::path::Dir(defaults.argv0));
  for (const std::string& folder : folders) {
    std::string path = base::path::Join(folder, "tavro.toml");
    base::Result<bool> is_dir = host.IsDir(path);
    if (is_dir.ok() && !*is_dir) return LoadConfig(path, defaults.config ? *defaults.config : Config{});
  }
  return defaults.config;
}

base::Result<std::shared_ptr<Config>> LoadDefaultConfig() {
  SystemConfigHost host;
  return LoadDefaultConfig(host, ProcessDefaults());
}

base::Error ParseGuardedToml(std::string_view text,
                             const std::function<base::Error(const toml::table&)>& fn) {
  TAVRO_RETURN_IF_ERROR(PrecheckToml(text));
  base::Result<std::string> shielded = Shield(text);
  if (!shielded.ok()) return shielded.error();
  toml::table root;
  try {
    root = toml::parse(*shielded);
  } catch (const toml::parse_error& e) {
    return base::Errorf("toml: line %u (column %u): %s",
                        static_cast<unsigned>(e.source().begin.line),
                        static_cast<unsigned>(e.source().begin.column),
                        std::string(e.description()).c_str());
  }
  return fn(root);
}

std::string TomlText(std::string_view value) { return Unshield(value); }

}  // namespace tavro::agent
