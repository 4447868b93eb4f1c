// The logging seam of real-time protection: the few levels and field kinds
// that the bridge, the sources and the path policy write. The agent hands in
// an adapter over its logging service; tests record the lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"

namespace tavro::ap {

// A flat JSON object as a field value (the driver state of the health check).
using LogObject = std::vector<std::pair<std::string, std::variant<bool, std::string>>>;
using LogValue = std::variant<bool, int64_t, uint64_t, std::string, base::Error, LogObject>;

struct LogField {
  std::string key;
  LogValue value;
};

enum class LogLevel { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

class ApLog {
 public:
  virtual ~ApLog() = default;
  virtual void Write(LogLevel level, std::string_view msg, const std::vector<LogField>& fields) = 0;
  // A logger that adds `fields` to every line, after the fixed fields of this one.
  virtual std::shared_ptr<ApLog> With(std::vector<LogField> fields) = 0;
};

using ApLogPtr = std::shared_ptr<ApLog>;

// Writes one line when `log` is set.
inline void LogAt(const ApLogPtr& log, LogLevel level, std::string_view msg,
                  std::vector<LogField> fields = {}) {
  if (log) log->Write(level, msg, fields);
}
inline ApLogPtr LogWith(const ApLogPtr& log, std::vector<LogField> fields) {
  return log ? log->With(std::move(fields)) : nullptr;
}

}  // namespace tavro::ap
