// Loading tavro.toml over the built-in defaults.
//
// Keys are matched to fields exactly first, then without regard to letter
// case; keys that match no field are ignored at any level; a value of the
// wrong TOML type is an error. Durations are integers counting nanoseconds.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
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

// The first tavro.toml that exists and is not a folder, searched in the
// folders of defaults.folders.config_search (taken from the environment at
// start, never read again here); without one, the defaults record itself.
base::Result<std::shared_ptr<Config>> LoadDefaultConfig(const ConfigHost& host,
                                                        const Defaults& defaults);
base::Result<std::shared_ptr<Config>> LoadDefaultConfig();

}  // namespace tavro::agent
