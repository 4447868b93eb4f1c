// The running-application registry: which application object (name and
// bundle identifier) belongs to a process. This machine has no such
// registry, so the real one knows no application; tests give a table.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tavro::compat {

struct RunningApplication {
  // Either may be missing, as with the registry's own objects.
  std::optional<std::string> localized_name;
  std::optional<std::string> bundle_identifier;
};

class RunningApplications {
 public:
  virtual ~RunningApplications() = default;
  // nullopt when no application belongs to the process.
  virtual std::optional<RunningApplication> ForPid(int pid) = 0;
};

class NoRunningApplications : public RunningApplications {
 public:
  std::optional<RunningApplication> ForPid(int) override { return std::nullopt; }
};

class FakeRunningApplications : public RunningApplications {
 public:
  std::map<int, RunningApplication> apps;
  std::optional<RunningApplication> ForPid(int pid) override {
    auto it = apps.find(pid);
    if (it == apps.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace tavro::compat
