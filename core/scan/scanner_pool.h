// A fixed set of scanners of one profile, each with its worker thread, fed
// from one bounded queue of jobs; callers queue file and process jobs and
// wait for them. The engine is called on the worker itself, and one
// watchdog thread enforces the scan time-out for the whole pool.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/bounded_queue.h"
#include "base/error.h"
#include "base/wait_group.h"
#include "core/log/logger.h"
#include "core/scan/results.h"
#include "core/scan/sdk.h"
#include "core/scan/watchdog.h"

namespace tavro::scan {

struct FileScan {
  std::string path;
  Options opts = 0;
  ActionCallback callback;
  base::WaitGroup* group = nullptr;  // done when the scan has ended
  // Also told when the scan has ended: `tag` is pushed here.
  base::BoundedQueue<size_t>* finished = nullptr;
  size_t tag = 0;
  // Read instead of opening `path` when valid.
  OpenedFile file;
};

struct PidScan {
  int pid = 0;
  bool clean = false;
  ActionCallback callback;
  base::WaitGroup* group = nullptr;
};

using Job = std::variant<FileScan, PidScan>;

class ScannerPool {
 public:
  // Creates `size` scanners of `profile` and their workers. Close waits at
  // most `close_grace` of silence (no worker ending, no engine activity)
  // before it leaves the scanners still inside an engine call; 0 means the
  // sdk's scan time-out.
  static base::Result<std::unique_ptr<ScannerPool>> New(
      const std::shared_ptr<Sdk>& sdk, ScanProfile profile, int size, log::Logger logger,
      std::chrono::nanoseconds close_grace = std::chrono::nanoseconds(0));
  ~ScannerPool();

  // Queue the job: blocks only while the queue holds kJobsPerWorker jobs
  // per worker. False when the pool is closed (the job's group is then not
  // touched).
  bool ScanFile(FileScan job);
  bool ScanPid(PidScan job);
  // The same file job run on the calling thread by an idle scanner of the
  // pool, when one is idle: the engine call and its callbacks happen here,
  // with the same time-out, and no worker is woken or waited for. Queued as
  // ScanFile otherwise. For callers that wait for each file anyway.
  bool ScanFileHere(FileScan job);

  // Stops the workers and closes their scanners. A worker stuck in an
  // engine call that shows no activity for the grace period is abandoned:
  // its instance is neither freed nor its library unloaded while the call
  // runs, and is reaped once the call returns.
  void Close();
  int Size() const { return size_; }

  // Queued jobs per worker: enough that a worker finds its next job waiting,
  // few enough that a closing pool has little left to do.
  static constexpr int kJobsPerWorker = 2;

  struct Worker;
  struct EndSignal;

 private:
  ScannerPool(ScanProfile profile, int size, log::Logger logger, std::chrono::nanoseconds grace);

  const ScanProfile profile_;
  const int size_;
  const log::Logger logger_;
  const std::chrono::nanoseconds grace_;
  std::shared_ptr<base::BoundedQueue<Job>> queue_;
  std::shared_ptr<EndSignal> signal_;
  std::vector<std::shared_ptr<Worker>> workers_;
  bool closed_ = false;
  std::unique_ptr<Watchdog> watchdog_;
};

// Joins abandoned workers whose engine call has returned and releases their
// instances. Returns how many remain abandoned.
size_t ReapAbandonedScanners();

}  // namespace tavro::scan
