// kextload and kextunload for the simulated kernel: one program, told apart
// by the name it is started with. "kextload -b ID" starts the simulator
// (qxksimd beside this program) unless it already answers; "kextunload -b
// ID" stops it. Exit 0 on success, 1 on failure, 2 on bad usage. Every load
// reads the kernel's configuration file (sim_config.h), so a stop and start
// brings back the watched folders the kernel was set up with.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <vector>

#include "Kernel/kpi/sim_client.h"
#include "Kernel/kpi/sim_config.h"

extern char** environ;

namespace {

constexpr const char* kKnownBundle = "com.Quovane.iokit.av";

bool Answers(const std::string& socket) {
  kpi::sim::SimClient c;
  return c.Connect(socket) && c.Ping(nullptr) == kpi::kIOReturnSuccess;
}

std::string SelfDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return "";
  buf[n] = '\0';
  std::string p(buf);
  return p.substr(0, p.rfind('/'));
}

bool WaitFor(const std::string& socket, bool up) {
  for (int i = 0; i < 100; ++i) {
    if (Answers(socket) == up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int Load(const std::string& socket) {
  if (Answers(socket)) return 0;
  const char* env_config = std::getenv("QXKSIM_CONFIG");
  const std::string config = kpi::sim::ConfigPath();
  std::vector<std::string> extra;
  std::string why;
  // A file named on purpose must be there; the system one is optional.
  if (!kpi::sim::LoadSimConfig(config, env_config == nullptr || *env_config == '\0', &extra, &why)) {
    std::fprintf(stderr, "kextload: bad kernel configuration: %s\n", why.c_str());
    return 1;
  }
  std::string daemon = SelfDir() + "/qxksimd";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  // The daemon outlives its caller: holding the caller's stderr would keep
  // a pipe the caller reads open forever. Its own complaints go to its log.
  const char* env_log = std::getenv("QXKSIM_LOG");
  const std::string log = env_log != nullptr && *env_log != '\0' ? env_log : "/var/log/qxksimd.log";
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Nor anything else its caller left open without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> args = {daemon, "--socket", socket};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, daemon.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "kextload: cannot start %s: %s\n", daemon.c_str(), std::strerror(rc));
    return 1;
  }
  if (!WaitFor(socket, true)) {
    std::fprintf(stderr, "kextload: %s did not come up on %s (see %s)\n", daemon.c_str(), socket.c_str(), log.c_str());
    return 1;
  }
  return 0;
}

int Unload(const std::string& socket) {
  kpi::sim::SimClient c;
  if (!c.Connect(socket) || c.Ping(nullptr) != kpi::kIOReturnSuccess) {
    std::fprintf(stderr, "kextunload: %s is not loaded\n", kKnownBundle);
    return 1;
  }
  if (c.Unload() != kpi::kIOReturnSuccess) {
    std::fprintf(stderr, "kextunload: unload refused\n");
    return 1;
  }
  c.Disconnect();
  return WaitFor(socket, false) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string name = self.substr(self.rfind('/') == std::string::npos ? 0 : self.rfind('/') + 1);
  bool load = name.find("unload") == std::string::npos;
  std::string bundle;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-b" && i + 1 < argc) {
      bundle = argv[++i];
    } else if (a.size() > 5 && a.compare(a.size() - 5, 5, ".kext") == 0) {
      // A bundle path: its file name decides.
      bundle = a.find("IOKitQXAv.kext") != std::string::npos ? kKnownBundle : a;
    } else {
      std::fprintf(stderr, "usage: %s -b bundle-identifier\n", name.c_str());
      return 2;
    }
  }
  if (bundle != kKnownBundle) {
    std::fprintf(stderr, "%s: no kext with identifier %s\n", name.c_str(), bundle.c_str());
    return 1;
  }
  std::string socket = kpi::sim::SocketPath();
  return load ? Load(socket) : Unload(socket);
}
