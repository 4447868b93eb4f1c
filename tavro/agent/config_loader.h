// Loading tavro.toml over the built-in defaults.
//
// Keys are matched to fields exactly first, then without regard to letter
// case; keys that match no field are ignored at any level; a value of the
// wrong TOML type is an error. Durations are integers counting nanoseconds.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "core/base/error.h"
#include "tavro/agent/config.h"
#include "tavro/agent/config_host.h"
#include "tavro/agent/default_config.h"

namespace tavro::agent {

// Decodes TOML `text` over `config`. On error `config` may be partly
// changed; callers decode into a copy.
base::Error DecodeConfig(std::string_view text, Config* config);

// A new copy of `defaults` with the file at `path` decoded over it.
base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path, const Config& defaults);
// The same over the process's defaults.
base::Result<std::shared_ptr<Config>> LoadConfig(const std::string& path);

// The first tavro.toml that exists and is not a folder, searched in
// TAVRO_AGENT_HOME, TAVRO_AGENT_BASE (each when non-empty) and the
// program's folder; without one, the defaults record itself.
base::Result<std::shared_ptr<Config>> LoadDefaultConfig(const ConfigHost& host,
                                                        const Defaults& defaults);
base::Result<std::shared_ptr<Config>> LoadDefaultConfig();

// Parses TOML `text` with the same guards as tavro.toml (so no input can
// trip the TOML reader's assertions) and hands the root table to `fn`.
// Texts taken from the table must go through TomlText. For the agent's
// other configuration files.
base::Error ParseGuardedToml(std::string_view text,
                             const std::function<base::Error(const toml::table&)>& fn);
// A text value of a table from ParseGuardedToml, as written in the file.
std::string TomlText(std::string_view value);

// The TOML type name used in decode errors ("integer", "string", ...).
const char* TomlTypeName(toml::node_type t);
// The node for field `name` of `t`: the exact key, else the key equal to it
// without regard to case that comes last in the file. `key` receives the
// key as written.
const toml::node* FindTomlKey(const toml::table& t, std::string_view name, std::string* key);

}  // namespace tavro::agent
