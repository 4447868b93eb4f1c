// qxksimd: the simulated kernel with the driver loaded, serving user space
// on its socket until SIGTERM, SIGINT or an unload request.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Kernel/IOKitQXAv/IOKitQXAv.h"
#include "Kernel/kpi/clock.h"
#include "Kernel/kpi/iolog.h"
#include "Kernel/kpi/fanotify_front.h"
#include "Kernel/kpi/kthread.h"
#include "Kernel/kpi/sim_server.h"

namespace {

// The kernel log: appended to a file, one write per line.
class FileLogSink : public kpi::LogSink {
 public:
  // The descriptor is borrowed: the sink never closes it, so it must stay open as long as the sink
  // is in use.
  explicit FileLogSink(int fd) : fd_(fd) {}
  void Write(const std::string& text) override {
    std::string line = text;
    // Testing for empty first keeps back() valid; an empty text becomes a bare newline.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    ssize_t unused = ::write(fd_, line.data(), line.size());
    (void)unused;
  }

 private:
  int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  kpi::sim::ServerOptions options;
  // The environment gives the defaults, and the arguments parsed below override them.
  std::string log_path = std::getenv("QXKSIM_LOG") ? std::getenv("QXKSIM_LOG") : "/var/log/qxksimd.log";
  double rate = std::getenv("QXKSIM_CLOCK_RATE") ? std::atof(std::getenv("QXKSIM_CLOCK_RATE")) : 1.0;
  std::vector<kpi::sim::FanotifyFront::Watch> watches;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 test and ends in the usage message
    // with status 2.
    if (a == "--socket" && i + 1 < argc) {
      options.socket_path = argv[++i];
    } else if (a == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (a == "--clock-rate" && i + 1 < argc) {
      rate = std::atof(argv[++i]);
    } else if (a == "--watch" && i + 1 < argc) {
      watches.push_back({argv[++i], false});
    } else if (a == "--watch-mount" && i + 1 < argc) {
      watches.push_back({argv[++i], true});
    } else {
      std::fprintf(stderr, "usage: qxksimd [--socket PATH] [--log FILE|-] [--clock-rate R] [--watch DIR]... [--watch-mount PATH]...\n");
      return 2;
    }
  }
  if (::geteuid() != 0) {
    std::fprintf(stderr, "qxksimd: must run as root\n");
    return 1;
  }
  int log_fd = 2;
  if (log_path != "-") {
    log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd < 0) {
      std::fprintf(stderr, "qxksimd: cannot open %s: %s\n", log_path.c_str(), std::strerror(errno));
      return 1;
    }
  }
  FileLogSink sink(log_fd);
  // Set before the driver loads, so its start-up lines reach the log.
  kpi::SetLogSink(&sink);
  kpi::SetClockRate(rate);

  // Signals are taken by this thread alone.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Threads inherit the mask of their creator, so blocking must come before the driver and server
  // start any. Otherwise a signal could hit another thread and end the process without the orderly
  // stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without this, writing to a client that has gone away would kill the process.
  signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    kpi::KextHost kext(IOKitQXAvPersonality());
    if (!kext.Load()) {
      std::fprintf(stderr, "qxksimd: the driver did not start\n");
      kpi::SetLogSink(nullptr);
      return 1;
    }
    pid_t self = ::getpid();
    // An unload request becomes a SIGTERM to this process, so it wakes sigwait and takes the same
    // shutdown path as an outside signal.
    kpi::sim::SimServer server(options, [self] { ::kill(self, SIGTERM); });
    if (!server.Start()) {
      std::fprintf(stderr, "qxksimd: cannot listen on %s: %s\n", options.socket_path.c_str(), std::strerror(errno));
      status = 1;
    } else {
      kpi::sim::FanotifyFront front;
      if (!watches.empty() && !front.Start(watches)) {
        // Real accesses are an extra; injected ones are still served.
        std::fprintf(stderr, "qxksimd: no fanotify front: %s\n", std::strerror(errno));
      }
      int sig = 0;
      sigwait(&set, &sig);
      front.Stop();
    }
    // Sources of work stop before the driver unloads, and kernel threads are joined last. The sink
    // is a local they may still log to, so it is detached only after that.
    server.Stop();
    kext.Unload();
    kpi::JoinKernelThreads();
  }
  kpi::SetLogSink(nullptr);
  return status;
}
