// Any bytes as tavro.toml decoded over a full defaults record: an error or
// a record, never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/config_loader.h"
#include "tavro/agent/default_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const tavro::agent::Config* defaults = [] {
    tavro::agent::FakeConfigHost host;
    host.env["TAVRO_AGENT_HOME"] = "/nonexistent/home";
    return new tavro::agent::Config(*tavro::agent::BuildDefaults(host, "/x/tavro").config);
  }();
  tavro::agent::Config c = *defaults;
  (void)tavro::agent::DecodeConfig(std::string_view(reinterpret_cast<const char*>(data), size), &c);
  return 0;
}
