// The agent's questions about the running processes: the process table,
// executable paths and names, and the application a process belongs to.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "compat/processes.h"
#include "compat/running_apps.h"
#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "core/platform/stream.h"

namespace tavro::platform {

// Process id, parent process id and the kernel's short command name
// (`name`, the executable name).
using Process = compat::ProcessInfo;
using ProcessStream = Stream<Process>;

struct SysConfig {
  log::Logger logger;  // listing errors
  // The machine's process table and application registry when unset.
  std::shared_ptr<compat::ProcessTable> processes;
  std::shared_ptr<compat::RunningApplications> applications;
};

struct AppInfo {
  std::string localized_name;     // empty when missing or not ASCII
  std::string bundle_identifier;  // likewise
  // The question could be asked; not whether an application was found.
  bool ok = false;
  bool operator==(const AppInfo&) const = default;
};

class SysLayer {
 public:
  explicit SysLayer(SysConfig config);
  void Close() {}

  // Every process, in the order the kernel lists them, one at a time. A
  // failed listing is logged ("walk failed") and gives an empty stream.
  base::Result<std::unique_ptr<ProcessStream>> Walk(const base::Context& ctx);
  // The first process with `pid`; nullopt and no error when there is none.
  base::Result<std::optional<Process>> Lookup(int pid);
  // (path, found) / (name, found): ("", false) when it cannot be read.
  std::pair<std::string, bool> PidPath(int pid);
  std::pair<std::string, bool> ProcName(int pid);
  AppInfo PidAppInfo(int pid);

 private:
  log::Logger logger_;
  std::shared_ptr<compat::ProcessTable> processes_;
  std::shared_ptr<compat::RunningApplications> applications_;
};

std::unique_ptr<SysLayer> NewSysLayer(SysConfig config);

}  // namespace tavro::platform
