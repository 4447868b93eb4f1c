// tavro: the agent program. The main thread parses the command line and
// then runs the signal loop; each generation of the service stack runs on
// its own worker.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/vars.h"
#include "core/platform/machine.h"
#include "core/scan/service.h"
#include "tavro/agent/config_loader.h"
#include "tavro/agent/default_config.h"
#include "tavro/agent/profiler.h"
#include "tavro/cloud/config.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/device_identity.h"
#include "tavro/flags.h"
#include "tavro/lifecycle.h"
#include "tavro/services/cache/clean_file_cache.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/signals.h"
#include "tavro/version/build_info.h"

namespace {

void Out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A start failure ends the process at once: no clean-ups, no joins.
[[noreturn]] void StartFailure(const std::string& message) {
  std::fwrite(message.data(), 1, message.size(), stdout);
  std::fflush(stdout);
  _exit(1);
}

// Every connection to the local service holds a descriptor, and anyone on
// the machine can open them; the limit a service manager hands down is
// often a small soft one. The hard limit is what the system allows us.
void RaiseOpenFileLimit() {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t before = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::fprintf(stderr, "failed to raise the open file limit from %llu: %s\n",
                 static_cast<unsigned long long>(before), std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavro;
  namespace tm = tavro::main;
  // Before anything else and before any thread, so every thread inherits
  // the mask and only the signal thread takes these signals.
  if (base::Error err = tm::BlockAgentSignals()) {
    std::fprintf(stderr, "failed to block signals: %s\n", err.Text().c_str());
    return 1;
  }
  RaiseOpenFileLimit();
  // The schema package's values come first: everything after may use them.
  if (base::Error err = tavro::services::InitPackage()) {
    std::fprintf(stderr, "failed to initialize package: %s\n", err.Text().c_str());
    return 1;
  }
  // The gateway schema's registry and the cloud component's values.
  if (base::Error err = cloud::InitGatewayPackage()) {
    std::fprintf(stderr, "failed to initialize package: %s\n", err.Text().c_str());
    return 1;
  }
  // Then what other owners make once per process: the agent's own package
  // version, the clean-file cache's counter, the on-access detection ids.
  version::RebuildPackageVersion();
  tavro::services::PublishCleanCacheVars();
  tavro::services::InitScanPluginValues();
  agent::PublishRuntimeVars(argc, argv);
  agent::InitDefaultConfig(argc > 0 ? argv[0] : "");
  // The cloud configuration's built-in device section: the machine as it
  // is now; absent when it cannot be described.
  if (base::Result<std::shared_ptr<const cloud::DeviceIdentity>> device = cloud::NewDeviceIdentity(); device.ok()) {
    cloud::SetDefaultDevice(**device);
  }

  tm::Options opts;
  const char* env_level = std::getenv("TAVRO_LOG_LEVEL");
  tm::ApplyLogLevelEnv(env_level ? std::optional<std::string>(env_level) : std::nullopt, &opts);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string usage;
  if (int status = tm::ParseCommandLine(args, &opts, &usage)) {
    std::fputs(usage.c_str(), stderr);
    return status;
  }
  if (opts.version) {
    std::printf("TAVRO Agent\nVersion %s.%s\n", tavro::version::BuildVersion().c_str(),
                tavro::version::BuildNumber().c_str());
    return 0;
  }

  // The device key, before any service: the secrets in the record store
  // open only with the key of this machine.
  if (base::Error err = tavro::services::InitDeviceCrypt(platform::MachineSerialNumber())) {
    std::fprintf(stderr, "failed to initialize device key: %s\n", err.Text().c_str());
    return 1;
  }

  // The debug endpoint shows the scan service's pools: null until one exists.
  scan::PublishScanServiceVar();

  tm::GenerationEnv env;
  env.opts = &opts;
  // The agent's folders were derived from the environment once, above; the
  // loaders of every generation search those, whatever the environment says
  // by then.
  const agent::Defaults& defaults = agent::ProcessDefaults();
  env.load_config = [&defaults] {
    agent::SystemConfigHost host;
    return agent::LoadDefaultConfig(host, defaults);
  };
  env.load_cloud = [&defaults] {
    agent::SystemConfigHost host;
    return cloud::LoadDefaultConfig(host, defaults.folders.config_search);
  };
  env.make_cloud = [](const cloud::Config& config, tavro::services::CoreServices& core) {
    return tm::NewCloudClient(config, core, "");
  };
  env.make_profiler = [](const std::string& address) { return agent::NewProfiler(address); };
  env.agent_home = defaults.folders.support;
  env.fail = StartFailure;
  env.out = Out;

  tm::PosixSignalSource signals;
  tm::Lifecycle lifecycle(signals, [&env](tm::Handoffs& h, base::WaitGroup& g) {
    tm::RunGeneration(env, h, g);
  });
  int status = lifecycle.Run();
  agent::StopProfilerEndpoint();
  return status;
}
