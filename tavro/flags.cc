/*
 * Turns command-line arguments into an Options struct. RegisterFlags binds each flag name to a
 * setter that writes straight through a pointer into the caller's Options, and Parse looks names
 * up and runs those setters as it walks the arguments. Values set before a failing argument
 * therefore stay set. The Options must outlive the FlagSet, and its defaults must be in place
 * before registration, because the usage text records them at that point.
 */
#include "tavro/flags.h"

#include "base/strings.h"

namespace tavro::main {

const base::Error& ErrHelp() {
  static const base::Error e = base::Error::New("flag: help requested");
  return e;
}

namespace {

// Accepts just these spellings, so "tRue" or "yes" fails. Parse adds the flag name and the quoted
// value to the short error.
base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return base::Errorf("parse error");
}

}  // namespace

void FlagSet::Define(const std::string& name, Flag f) {
  // Captured before any parsing, so Usage still shows the original default after a setter has
  // changed the target. Defining a name again replaces the earlier flag.
  f.default_text = f.show();
  flags_[name] = std::move(f);
}

void FlagSet::Bool(const std::string& name, bool* target, std::string help) {
  Flag f;
  f.is_bool = true;
  f.set = [target](std::string_view v) -> base::Error {
    base::Result<bool> b = ParseBool(v);
    // The target keeps its old value when the text doesn't parse.
    if (!b.ok()) return b.error();
    *target = *b;
    return {};
  };
  f.show = [target] { return std::string(*target ? "true" : "false"); };
  f.help = std::move(help);
  Define(name, std::move(f));
}

void FlagSet::String(const std::string& name, std::string* target, std::string help) {
  Flag f;
  f.set = [target](std::string_view v) -> base::Error {
    *target = std::string(v);
    return {};
  };
  f.show = [target] { return *target; };
  f.help = std::move(help);
  Define(name, std::move(f));
}

void FlagSet::Value(const std::string& name, std::function<base::Error(std::string_view)> set,
                    std::function<std::string()> show, std::string help) {
  Flag f;
  f.set = std::move(set);
  f.show = std::move(show);
  f.help = std::move(help);
  Define(name, std::move(f));
}

base::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  // Cleared up front, so an error return leaves no arguments from an earlier call.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // a non-flag (also a lone "-")
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // With "---i" the name is "-i", and with "-=x" it is "=x"; both are rejected here.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Errorf("bad flag syntax: %s", s.c_str());
    }
    // Step past the flag now, so that args[i] below is its possible value.
    ++i;
    std::optional<std::string> value;
    // Only the first "=" splits: "-code=a=b" gives name "code" and value "a=b". The value is
    // copied out before the name is cut.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked after the lookup, so a defined "h" or "help" flag takes precedence.
      if (name == "help" || name == "h") return ErrHelp();
      return base::Errorf("flag provided but not defined: -%s", name.c_str());
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (base::Error err = f.set(value ? *value : "true")) {
        // Reading the value is valid here: without "=" the setter gets "true", which ParseBool
        // accepts, so a failure implies a given value.
        return base::Errorf("invalid boolean value %s for -%s: %s", base::Quote(*value).c_str(),
                            name.c_str(), err.Text().c_str());
      }
      continue;
    }
    if (!value) {
      if (i >= args.size()) return base::Errorf("flag needs an argument: -%s", name.c_str());
      // The next argument is taken whatever it looks like, even "--" or another flag.
      value = args[i++];
    }
    if (base::Error err = f.set(*value)) {
      return base::Errorf("invalid value %s for flag -%s: %s", base::Quote(*value).c_str(),
                          name.c_str(), err.Text().c_str());
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " value";
    // A one-letter boolean keeps its help on the same line; others put it on the next, after a
    // tab.
    out += f.is_bool && name.size() == 1 ? "\t" : "\n    \t";
    out += f.help;
    bool zero = f.is_bool ? f.default_text == "false" : f.default_text.empty();
    if (!zero) out += f.is_bool ? " (default true)" : " (default " + base::Quote(f.default_text) + ")";
    out += "\n";
  }
  return out;
}

std::string LogLevelFlag::String() const {
  static constexpr const char* kNames[] = {"debug", "info", "warn", "error", "fatal", "panic", ""};
  return value < 7 ? kNames[value] : "";
}

base::Error LogLevelFlag::Set(std::string_view text) {
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "fatal", "panic", ""};
  for (uint8_t i = 0; i < 7; ++i) {
    if (text == kNames[i]) {
      value = i;
      return {};
    }
  }
  // The level changes even though an error is returned.
  value = 6;
  return base::Errorf("Unknown Level String: '%s', defaulting to NoLevel", std::string(text).c_str());
}

void ApplyLogLevelEnv(const std::optional<std::string>& value, Options* opts) {
  if (!value) return;
  std::optional<int64_t> n = base::ParseInt(*value);
  // Level 6 can't be set this way. Call this before ParseCommandLine, so that -ll overrides it and
  // the usage shows it as the default.
  if (n && *n >= 0 && *n <= 5) opts->level.value = static_cast<uint8_t>(*n);
}

void RegisterFlags(FlagSet* fs, Options* o) {
  fs->Value("ll", [o](std::string_view v) { return o->level.Set(v); },
            [o] { return o->level.String(); }, "log level");
  fs->Bool("i", &o->interactive, "interactive mode");
  fs->String("prof", &o->prof, "profiler address");
  fs->Bool("version", &o->version, "version");
  fs->String("vendor", &o->vendor, "product vendor");
  fs->String("sku", &o->sku, "product sku");
  fs->String("code", &o->code, "product code");
  fs->String("site", &o->site, "agent site");
  fs->String("gateway", &o->gateway, "agent gateway");
  fs->String("tenant", &o->tenant, "agent tenant");
  fs->String("policy", &o->policy, "agent policy");
  fs->Bool("ssl_gateway", &o->ssl_gateway, "agent gateway uses ssl");
}

int ParseCommandLine(const std::vector<std::string>& args, Options* opts, std::string* err) {
  FlagSet fs("tavro");
  RegisterFlags(&fs, opts);
  base::Error e = fs.Parse(args);
  if (!e) return 0;
  // A help request adds no error line but still prints the usage and returns 2.
  if (!e.Is(ErrHelp())) *err += e.Text() + "\n";
  *err += fs.Usage();
  return 2;
}

}  // namespace tavro::main
