// The one place where the platform layer writes log lines. Callers hand in
// the logger; a null logger writes nothing.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavro::platform {

using LogFields = std::vector<std::pair<std::string, std::string>>;

// Callers normally go through the Log functions below, which check for null first. The arguments
// are references, so an implementation that keeps a line must copy it, as CapturingLogger does.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Debug(const std::string& msg, const LogFields& fields) = 0;
  virtual void Info(const std::string& msg, const LogFields& fields) = 0;
  virtual void Error(const std::string& msg, const LogFields& fields) = 0;
};

using LoggerPtr = std::shared_ptr<Logger>;

// The default for the fields is set here and not on the virtual methods, so an implementation gets
// a list even when the caller passes none.
inline void LogDebug(const LoggerPtr& l, const std::string& msg, const LogFields& f = {}) {
  if (l) l->Debug(msg, f);
}
inline void LogInfo(const LoggerPtr& l, const std::string& msg, const LogFields& f = {}) {
  if (l) l->Info(msg, f);
}
inline void LogError(const LoggerPtr& l, const std::string& msg, const LogFields& f = {}) {
  if (l) l->Error(msg, f);
}

// Keeps every line, for tests.
class CapturingLogger : public Logger {
 public:
  struct Line {
    std::string level;
    std::string msg;
    LogFields fields;
  };
  void Debug(const std::string& msg, const LogFields& f) override { Add("debug", msg, f); }
  void Info(const std::string& msg, const LogFields& f) override { Add("info", msg, f); }
  void Error(const std::string& msg, const LogFields& f) override { Add("error", msg, f); }
  // Returns a copy made under the lock, so a test can go through it while other threads still log.
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  // The three levels all append here, so one lock covers every write.
  void Add(const char* level, const std::string& msg, const LogFields& f) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back({level, msg, f});
  }
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace tavro::platform
