// The process table and per-process names, as the macOS process calls give
// them (kinfo_proc listing, proc_pidpath, proc_name), read here from a
// proc file system.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::compat {

struct ProcessInfo {
  int pid = 0;
  int ppid = 0;
  // The kernel's short command name (at most 16 bytes).
  std::string name;
  bool operator==(const ProcessInfo&) const = default;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Every process, in the order the kernel lists them.
  virtual base::Result<std::vector<ProcessInfo>> List() = 0;
  // The executable's path; nullopt when it cannot be read (process gone,
  // no permission).
  virtual std::optional<std::string> ExecutablePath(int pid) = 0;
  // The absolute path of the executable this process runs, as the system
  // knows it, whatever path the process was started by; nullopt when it
  // cannot be read.
  virtual std::optional<std::string> SelfExecutablePath() = 0;
  // The short name; nullopt when it cannot be read.
  virtual std::optional<std::string> Name(int pid) = 0;
};

// Reads a proc file system mounted at `root` ("/proc" on the machine, a
// fixture folder in tests).
class ProcFsTable : public ProcessTable {
 public:
  explicit ProcFsTable(std::string root = "/proc") : root_(std::move(root)) {}
  base::Result<std::vector<ProcessInfo>> List() override;
  std::optional<std::string> ExecutablePath(int pid) override;
  std::optional<std::string> SelfExecutablePath() override;
  std::optional<std::string> Name(int pid) override;

 private:
  std::string root_;
};

// A fixed table for tests.
class FakeProcessTable : public ProcessTable {
 public:
  std::vector<ProcessInfo> processes;
  std::map<int, std::string> paths;
  std::optional<std::string> self_path;
  base::Error list_error;

  base::Result<std::vector<ProcessInfo>> List() override;
  std::optional<std::string> ExecutablePath(int pid) override;
  std::optional<std::string> SelfExecutablePath() override;
  std::optional<std::string> Name(int pid) override;
};

// The proc file system's record of one process, parsed from the text of
// /proc/<pid>/stat; nullopt when it is malformed.
std::optional<ProcessInfo> ParseProcStat(std::string_view stat);

}  // namespace tavro::compat
