// Test helper: what a local user racing a root process does to a path it
// controls. Two names in one folder (folders, or a folder and a symbolic
// link) trade places with renameat2(RENAME_EXCHANGE) as fast as a thread can
// while the object lives.
#pragma once

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>

namespace tavro::base::testing {

class FolderSwapper {
 public:
  FolderSwapper(std::string a, std::string b) : a_(std::move(a)), b_(std::move(b)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) {
        if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) {
          swaps_.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  ~FolderSwapper() { Stop(); }
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Stops swapping; the names are then in either order.
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int swaps() const { return swaps_.load(); }
  // Returns once the thread is trading places, so what follows races it.
  void AwaitFirstSwap() const {
    while (swaps_.load() == 0) std::this_thread::yield();
  }

 private:
  const std::string a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<int> swaps_{0};
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace tavro::base::testing
