// The simulated kernel's configuration file as anyone may have written it.
#include <cstdint>
#include <string>
#include <vector>

#include "Kernel/kpi/sim_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::string error;
  if (kpi::sim::ParseSimConfig(text, &args, &error)) {
    // Every value follows its flag and none is empty.
    if (args.size() % 2 != 0) __builtin_trap();
    for (size_t i = 1; i < args.size(); i += 2) {
      if (args[i].empty() || args[i - 1].rfind("--", 0) != 0) __builtin_trap();
    }
  } else if (error.empty()) {
    __builtin_trap();
  }
  return 0;
}
