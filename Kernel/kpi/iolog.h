// The kernel log. Lines reach a sink exactly as the driver formats them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace kpi {

void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(const std::string& text) = 0;
};

// Installs the sink (null: standard error). Not owned.
void SetLogSink(LogSink* sink);

// Keeps every text, for tests.
class CapturingLogSink : public LogSink {
 public:
  void Write(const std::string& text) override;
  std::vector<std::string> Lines();
  // Number of texts that contain `needle`.
  int Count(const std::string& needle);
  void Clear();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kpi
