// The provider's diagnostic log: one file per process run under the logging
// root, switched on and tuned by the settings file "sdk_log.ini" beside it,
// lines optionally scrambled with a one-byte XOR. Readers of these files
// depend on the format, the folder tree and the scrambling.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

struct TraceSettings {
  int level = 0;
  uint32_t key = 0;
};

// Applies the lines of a settings file to `settings`.
void ParseTraceSettings(const std::string& text, TraceSettings* settings);
// The one-byte key derived from a 32-bit key.
uint8_t ScrambleByte(uint32_t key);

int TraceLevel();
uint32_t TraceKey();
// Default scrambler key of every build.
constexpr uint32_t kDefaultTraceKey = 0x2A6B1C3Du;

// Re-reads the settings and forgets the log file, for tests that point the
// logging root somewhere else.
void ResetTraceForTesting();
// The log file's path once opened, empty otherwise.
std::string TraceFilePath();

// Writes entry and exit lines of a long-running function, the exit line with
// the elapsed seconds.
class ScopeTrace {
 public:
  explicit ScopeTrace(const char* signature);
  ~ScopeTrace();

 private:
  const char* signature_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace qx

int _dbgtrace_fa(int cls, const char* prefix, const char* format, ...) __attribute__((format(printf, 3, 4)));
int _dbgtrace_fa_text(int cls, const char* prefix, const char* text);
void _dbgtrace_dolog_a(int cls, char* line);

#define EKT_TRACE(fmt, ...)                                                                            \
  do {                                                                                                 \
    if (::qx::TraceLevel() != 0)                                                                       \
      _dbgtrace_fa(0, "[EndpointSecurityUM] :: ", "%s#%d::%s() - " fmt, __FILE__, __LINE__, __func__, \
                   ##__VA_ARGS__);                                                                     \
  } while (0)

#define EKT_SCOPE_TRACE() ::qx::ScopeTrace ekt_scope_trace_(__PRETTY_FUNCTION__)
