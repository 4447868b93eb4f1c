// Real file accesses as permission messages: fanotify permission events for
// opens and executions under configured folders become open and exec
// permission messages, delivered to the clients like injected ones, and each
// event is answered with the clients' decision (allow when no client
// answers by the message's deadline). Needs root and a kernel with fanotify
// permission events; the simulator stays the default behind the layer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "base/unique_fd.h"

namespace tavro::es {

class FanotifyFront {
 public:
  struct Options {
    // Each folder and every folder below it at start; folders created later
    // are not watched.
    std::vector<std::string> folders;
    // How long the clients have to answer one access.
    std::chrono::milliseconds deadline{5000};
  };

  FanotifyFront() = default;
  ~FanotifyFront();
  FanotifyFront(const FanotifyFront&) = delete;
  FanotifyFront& operator=(const FanotifyFront&) = delete;

  // False with errno set when fanotify or a mark is not available.
  bool Start(const Options& options);
  void Stop();

  // Whether this machine lets this process use permission events at all.
  static bool Available(std::string* why);

 private:
  void Loop();
  void Handle(int fd, uint64_t mask, int32_t pid);
  void Answer(int fd, bool allow);

  Options options_;
  base::UniqueFd fan_;
  base::UniqueFd stop_;
  std::unique_ptr<base::ThreadPool> pool_;
  std::thread loop_;  // last: joined before the rest goes
};

}  // namespace tavro::es
