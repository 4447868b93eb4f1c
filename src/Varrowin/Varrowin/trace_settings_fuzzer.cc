// The log settings file is written by administrators: any bytes must give
// some level and key, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/Varrowin/Varrowin/Trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qx::TraceSettings s;
  s.key = qx::kDefaultTraceKey;
  qx::ParseTraceSettings(std::string(reinterpret_cast<const char*>(data), size), &s);
  (void)qx::ScrambleByte(s.key);
  return 0;
}
