// A fixed set of scanners of one profile, each with its worker thread;
// callers hand file and process jobs to a free worker and wait for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/wait_group.h"
#include "core/log/logger.h"
#include "core/scan/results.h"
#include "core/scan/sdk.h"

namespace tavro::scan {

struct FileScan {
  std::string path;
  Options opts = 0;
  ActionCallback callback;
  base::WaitGroup* group = nullptr;  // done when the scan has ended
};

struct PidScan {
  int pid = 0;
  bool clean = false;
  ActionCallback callback;
  base::WaitGroup* group = nullptr;
};

using Job = std::variant<FileScan, PidScan>;

// Unbuffered hand-off of jobs: Send returns once a worker has taken the job.
// Only one waiting worker is woken per job.
class JobHandoff {
 public:
  bool Send(Job job);
  std::optional<Job> Receive();
  // Wakes everyone: blocked senders fail, workers get nothing.
  void Close();

 private:
  struct Slot {
    Job job;
    bool taken = false;
  };
  std::mutex mu_;
  std::condition_variable workers_cv_;
  std::condition_variable senders_cv_;
  std::deque<Slot*> queue_;
  bool closed_ = false;
};

class ScannerPool {
 public:
  // Creates `size` scanners of `profile` and their workers. Close waits at
  // most `close_grace` of silence (no worker ending, no engine activity)
  // before it leaves the scanners still inside an engine call; 0 means the
  // sdk's scan time-out.
  static base::Result<std::unique_ptr<ScannerPool>> New(
      const std::shared_ptr<Sdk>& sdk, int profile, int size, log::Logger logger,
      std::chrono::nanoseconds close_grace = std::chrono::nanoseconds(0));
  ~ScannerPool();

  // Hand the job to a free worker: block until one takes it. False when the
  // pool is closed (the job's group is then not touched).
  bool ScanFile(FileScan job);
  bool ScanPid(PidScan job);

  // Stops the workers and closes their scanners. A worker stuck in an
  // engine call that shows no activity for the grace period is abandoned:
  // its instance is neither freed nor its library unloaded while the call
  // runs, and is reaped once the call returns.
  void Close();
  int Size() const { return size_; }

  struct Worker;
  struct EndSignal;

 private:
  ScannerPool(int profile, int size, log::Logger logger, std::chrono::nanoseconds grace);

  const int profile_;
  const int size_;
  const log::Logger logger_;
  const std::chrono::nanoseconds grace_;
  std::shared_ptr<JobHandoff> queue_;
  std::shared_ptr<EndSignal> signal_;
  std::vector<std::shared_ptr<Worker>> workers_;
  bool closed_ = false;
};

// Joins abandoned workers whose engine call has returned and releases their
// instances. Returns how many remain abandoned.
size_t ReapAbandonedScanners();

}  // namespace tavro::scan
