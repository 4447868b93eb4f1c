/*
 * Turns the list of service configurations into a table of named loggers and looks them up with a
 * fallback to "default". NewService picks a writer by type and then either binds it to a JSON
 * logger or, in interactive mode, sends the service to the console. Rolling-file writers are also
 * kept in the table so that Close can reach them.
 */
#include "core/log/service.h"

#include <unistd.h>

namespace tavro::log {

Service::~Service() { Close(); }

base::Result<Logger> Service::ServiceLogger(const std::string& name) const {
  if (auto it = table_.find(name); it != table_.end()) return it->second.logger;
  // The fallback shares the default logger's writer and level. "default" itself matches above and
  // so gets no svc field.
  if (auto it = table_.find("default"); it != table_.end()) return it->second.logger.With({{"svc", name}});
  return base::Errorf("%s not configured", name.c_str());
}

void Service::Close() {
  for (auto& [name, entry] : table_) {
    // Entries of the stream types have no file.
    if (entry.file) entry.file->Close();
  }
}

base::Result<Service> NewService(bool interactive, const std::vector<ServiceConfig>& services,
                                 const Environment& env) {
  const auto pid = static_cast<int64_t>(::getpid());
  // One writer per stream is shared by all services that log to it.
  std::shared_ptr<Writer> out = env.stdout_writer ? env.stdout_writer : std::make_shared<FdWriter>(1);
  std::shared_ptr<Writer> err = env.stderr_writer ? env.stderr_writer : std::make_shared<FdWriter>(2);
  Service svc;
  for (const ServiceConfig& c : services) {
    Service::Entry entry;
    std::shared_ptr<Writer> writer;
    if (c.type == "File") {
      RollingFileOptions o;
      o.filename = c.filename;
      o.max_size_mb = c.max_size;
      o.max_backups = c.max_backups;
      o.max_age_days = c.max_age;
      o.clock = env.clock;
      entry.file = std::make_shared<RollingFileWriter>(std::move(o));
      writer = entry.file;
    } else if (c.type == "Stderr") {
      writer = err;
    } else if (c.type == "Stdout") {
      writer = out;
    } else {
      // One bad entry fails the whole build. Writers made for earlier entries have not opened
      // their files yet, so nothing is left on disk.
      return base::Errorf("invalid log type %s", c.type.c_str());
    }
    if (interactive) {
      // Every service goes to the console at every level; the file writer
      // stays in the entry but is never written.
      LoggerOptions lo;
      lo.level = Level::kDebug;
      lo.format = Format::kConsole;
      lo.color = env.console_color;
      lo.clock = env.clock;
      entry.logger = Logger(out, lo);
    } else {
      LoggerOptions lo;
      lo.level = static_cast<Level>(c.level);
      lo.format = Format::kJson;
      lo.clock = env.clock;
      entry.logger = Logger(writer, lo).With({{"pid", pid}});
      // pid is bound first, so it precedes svc in the JSON line.
      if (c.service != "default") entry.logger = entry.logger.With({{"svc", c.service}});
    }
    // A repeated service name replaces the earlier entry.
    svc.table_[c.service] = std::move(entry);
  }
  return svc;
}

}  // namespace tavro::log
