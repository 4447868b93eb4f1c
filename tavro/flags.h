// The command line of tavro: our own flag parser (one or two dashes,
// "-name=value" or "-name value", booleans take a value only after "=",
// parsing stops at the first non-flag or after "--") and the flag table.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::main {

// Returned by FlagSet::Parse for -h, -help, --h and --help when no such
// flag is defined.
const base::Error& ErrHelp();

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void Bool(const std::string& name, bool* target, std::string help);
  void String(const std::string& name, std::string* target, std::string help);
  // A flag with its own parser; `show` gives the current value for the usage.
  void Value(const std::string& name, std::function<base::Error(std::string_view)> set,
             std::function<std::string()> show, std::string help);

  // Parses `args` (without the program name). The error names the flag.
  base::Error Parse(const std::vector<std::string>& args);
  // Arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::function<base::Error(std::string_view)> set;
    std::function<std::string()> show;
    std::string default_text;
    std::string help;
  };
  void Define(const std::string& name, Flag f);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Log level held in one byte: 0 debug .. 5 panic, 6 no level.
struct LogLevelFlag {
  uint8_t value = 1;
  std::string String() const;
  // Exact names "debug" .. "panic" and "" (6); anything else is
  // "Unknown Level String: '<text>', defaulting to NoLevel".
  base::Error Set(std::string_view text);
};

// Values of the command line.
struct Options {
  LogLevelFlag level;
  bool interactive = false;
  std::string prof;
  bool version = false;
  std::string vendor;
  std::string sku;
  std::string code;
  std::string site;
  std::string gateway;
  std::string tenant;
  std::string policy;
  bool ssl_gateway = false;
};

// TAVRO_LOG_LEVEL: a decimal 0..5 becomes the default level; any other
// value is ignored without a message.
void ApplyLogLevelEnv(const std::optional<std::string>& value, Options* opts);

// Defines the flags of the table on `fs`, writing into `opts`.
void RegisterFlags(FlagSet* fs, Options* opts);

// Outcome of parsing the command line: 0 to go on, else the exit status
// (2) after the error and usage were written to `err`.
int ParseCommandLine(const std::vector<std::string>& args, Options* opts, std::string* err);

}  // namespace tavro::main
