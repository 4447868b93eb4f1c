// tcloud.toml is outside input: any bytes give a configuration or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavro/cloud/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavro::cloud::Config config = tavro::cloud::DefaultConfig();
  (void)tavro::cloud::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size), &config);
  (void)config.IsManaged();
  return 0;
}
