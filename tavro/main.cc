// tavro: the agent program. The main thread parses the command line and
// then runs the signal loop; each generation of the service stack runs on
// its own worker.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tavro/agent/config_loader.h"
#include "tavro/agent/default_config.h"
#include "tavro/agent/profiler.h"
#include "tavro/cloud/config.h"
#include "core/base/vars.h"
#include "tavro/flags.h"
#include "tavro/lifecycle.h"
#include "tavro/services/build_info.h"
#include "tavro/services/package.h"
#include "tavro/signals.h"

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
  // The schema package's values come first: everything after may use them.
  if (base::Error err = tavro::services::InitPackage()) {
    std::fprintf(stderr, "failed to initialize package: %s\n", err.Text().c_str());
    return 1;
  }
  agent::PublishRuntimeVars(argc, argv);
  agent::InitDefaultConfig(argc > 0 ? argv[0] : "");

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
    std::printf("TAVRO Agent\nVersion %s.%s\n", tavro::services::BuildVersion().c_str(),
                tavro::services::BuildNumber().c_str());
    return 0;
  }

  // The program's own counter of the debug endpoint, published once for
  // the whole process: null until a scan service exists.
  base::PublishVar("scan_service", [] { return std::string(); });

  tm::GenerationEnv env;
  env.opts = &opts;
  env.load_config = [] { return agent::LoadDefaultConfig(); };
  env.load_cloud = [] { return cloud::LoadDefaultConfig(); };
  env.make_profiler = [](const std::string& address) { return agent::NewProfiler(address); };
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
