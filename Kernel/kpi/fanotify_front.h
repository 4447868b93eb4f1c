// Real file accesses as the simulated kernel's second front: fanotify
// permission events under watched folders or mounts (open and open for
// execution) and close-after-write notices become kauth requests, and each
// permission event is answered with the listeners' decision. Needs root and
// a kernel with fanotify permission events.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_pool.h"
#include "base/unique_fd.h"

namespace kpi::sim {

class FanotifyFront {
 public:
  struct Watch {
    std::string path;
    bool whole_mount = false;  // the mount that holds the path, else the folder's own entries
  };

  FanotifyFront() = default;
  ~FanotifyFront();
  FanotifyFront(const FanotifyFront&) = delete;
  FanotifyFront& operator=(const FanotifyFront&) = delete;

  // False with errno set when fanotify or a mark is not available.
  bool Start(const std::vector<Watch>& watches);
  void Stop();

  // Whether this machine lets this process use permission events at all.
  static bool Available(std::string* why);

 private:
  void Loop();
  void Handle(int fd, uint64_t mask, int32_t pid);

  tavro::base::UniqueFd fan_;
  tavro::base::UniqueFd stop_;
  std::unique_ptr<tavro::base::ThreadPool> pool_;
  std::thread loop_;  // last: joined before the rest goes
};

}  // namespace kpi::sim
