// A ConfigHost for tests: a fixed environment, folder checks on the real
// file system (tests point them at temp folders), and recorded folder
// creation, working-folder changes and output.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tavro/agent/config_host.h"

namespace tavro::agent {

class FakeConfigHost : public ConfigHost {
 public:
  std::map<std::string, std::string> env;
  std::vector<std::string> made;    // MkdirAll calls
  std::vector<std::string> chdirs;  // Chdir calls
  std::string out;                  // everything printed
  base::Error mkdir_error;          // returned by MkdirAll when set
  // Knows no executable path unless a test sets processes.self_path.
  compat::FakeProcessTable processes;

  std::optional<std::string> Getenv(const std::string& name) const override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  base::Result<bool> IsDir(const std::string& path) const override { return real_.IsDir(path); }
  base::Error MkdirAll(const std::string& path, mode_t) override {
    made.push_back(path);
    return mkdir_error;
  }
  base::Error Chdir(const std::string& path) override {
    chdirs.push_back(path);
    return {};
  }
  void Print(std::string_view text) override { out += text; }
  compat::ProcessTable& Processes() override { return processes; }

 private:
  SystemConfigHost real_;
};

}  // namespace tavro::agent
