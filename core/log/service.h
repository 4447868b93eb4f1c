// The logging service: named loggers built from the log configuration.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/log/config.h"
#include "core/log/logger.h"
#include "core/log/rolling_file_writer.h"
#include "core/log/writer.h"

namespace tavro::log {

// What the service writes to besides files; tests swap in memory writers.
struct Environment {
  std::shared_ptr<Writer> stdout_writer;  // nullptr: file descriptor 1
  std::shared_ptr<Writer> stderr_writer;  // nullptr: file descriptor 2
  base::Clock* clock = nullptr;           // nullptr: the system clock
  bool console_color = true;
};

class Service {
 public:
  Service() = default;
  Service(Service&&) = default;
  Service& operator=(Service&&) = default;
  ~Service();

  // The logger configured under exactly `name`, else the "default" logger
  // with "svc" = name, else "<name> not configured".
  base::Result<Logger> ServiceLogger(const std::string& name) const;
  // Closes every rolling-file writer; loggers handed out keep working and
  // reopen their file at their next write.
  void Close();

 private:
  friend base::Result<Service> NewService(bool, const std::vector<ServiceConfig>&, const Environment&);
  struct Entry {
    Logger logger;
    std::shared_ptr<RollingFileWriter> file;
  };
  std::map<std::string, Entry> table_;
};

// Builds the service from the "log" configuration. An unknown type fails
// with "invalid log type <type>".
base::Result<Service> NewService(bool interactive, const std::vector<ServiceConfig>& services,
                                 const Environment& env = {});

}  // namespace tavro::log
