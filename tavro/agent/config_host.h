// What building and loading the agent configuration needs of the operating
// system, behind one interface so tests can run the folder rules without
// touching /Library or the process's environment.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "compat/processes.h"

namespace tavro::agent {

class ConfigHost {
 public:
  virtual ~ConfigHost() = default;
  // The variable's value; nullopt when it is not set (an empty value is set).
  virtual std::optional<std::string> Getenv(const std::string& name) const = 0;
  // Whether `path` is a folder; an error when it cannot be examined.
  virtual base::Result<bool> IsDir(const std::string& path) const = 0;
  virtual base::Error MkdirAll(const std::string& path, mode_t mode) = 0;
  virtual base::Error Chdir(const std::string& path) = 0;
  // Writes to standard output.
  virtual void Print(std::string_view text) = 0;
  // The process table that knows where this program's executable is.
  virtual compat::ProcessTable& Processes() = 0;
};

// The real process: environment, file system, working folder and stdout.
class SystemConfigHost : public ConfigHost {
 public:
  std::optional<std::string> Getenv(const std::string& name) const override;
  base::Result<bool> IsDir(const std::string& path) const override;
  base::Error MkdirAll(const std::string& path, mode_t mode) override;
  base::Error Chdir(const std::string& path) override;
  void Print(std::string_view text) override;
  compat::ProcessTable& Processes() override { return processes_; }

 private:
  compat::ProcFsTable processes_;
};

}  // namespace tavro::agent
