// The built-in defaults of the agent configuration: the agent's three
// folders derived from the environment and the program's location, every
// key's default, and the start-up override of the build identity from the
// version files. Built once per process by InitDefaultConfig, called
// explicitly from main before the command line is parsed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavro/agent/config.h"
#include "tavro/agent/config_host.h"

namespace tavro::agent {

struct Folders {
  std::string install;
  std::string support;
  std::string log;
  // Where tavro.toml and tcloud.toml are looked for, in order: the agent
  // home and the agent base (each when set and non-empty, as given) and the
  // program's folder. Taken from the environment once, at start.
  std::vector<std::string> config_search;
};

// The config_search list for `argv0` from the environment of `host`.
std::vector<std::string> ConfigSearchFolders(const ConfigHost& host, const std::string& argv0);

struct Defaults {
  std::shared_ptr<Config> config;
  Folders folders;
  std::string argv0;  // the program's path as given
};

// Derives the folders (creating support and log folders when no agent home
// is set), changes the working folder to the install folder, fills the
// defaults record and applies the version files to the build identity.
Defaults BuildDefaults(ConfigHost& host, const std::string& argv0);

// Builds the defaults and keeps them as the process's defaults.
void InitDefaultConfig(ConfigHost& host, const std::string& argv0);
void InitDefaultConfig(const std::string& argv0);  // the real system

// The process's defaults record (shared: setters applied to it while no
// tavro.toml exists change it for later generations too). Null before
// InitDefaultConfig.
std::shared_ptr<Config> DefaultConfig();
const Defaults& ProcessDefaults();

}  // namespace tavro::agent
